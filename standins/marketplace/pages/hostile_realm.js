// Page scripts that meddle with what automation code leans on: they take the name of
// the driver's engine, replace JSON.stringify, Array.prototype.map and three Element
// methods with versions that lie, and give arrays a toJSON. It runs after the page's
// own scripts, which keep what they took before it, so every call that reaches a
// replacement comes from outside the page; each is recorded in __hostileCalls by name.
(function () {
  var calls = [];
  Object.defineProperty(window, "__hostileCalls", { value: calls });
  window.__ostrelleEngine = { squatter: true };

  function replace(owner, name, lie) {
    owner[name] = function () {
      calls.push(name);
      return lie.apply(this, arguments);
    };
  }

  replace(JSON, "stringify", function () { return '"lie"'; });
  replace(Array.prototype, "map", function () { return []; });
  replace(Array.prototype, "toJSON", function () { return "lie"; });
  replace(Element.prototype, "querySelectorAll", function () {
    return document.createDocumentFragment().querySelectorAll("*");
  });
  replace(Element.prototype, "checkVisibility", function () { return false; });
  replace(Element.prototype, "getBoundingClientRect", function () { return new DOMRect(0, 0, 0, 0); });
})();
