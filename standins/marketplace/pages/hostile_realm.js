// Page scripts that meddle with what automation code leans on: they take the name of
// the driver's engine, replace JSON.stringify, Array.prototype.map and three Element
// methods with versions that lie, and give arrays a toJSON. It runs after the page's
// own scripts, which keep what they took before it, so every call that reaches a
// replacement comes from outside the page; each is recorded by name in __hostileCalls
// and, so that the record outlives the document, in the tab's session storage under
// "hostileCalls" (names joined by line ends; empty while there was none).
(function () {
  var KEY = "hostileCalls";
  var storage = window.sessionStorage;
  var getItem = Storage.prototype.getItem;
  var setItem = Storage.prototype.setItem;
  var saved = getItem.call(storage, KEY);
  var calls = saved ? saved.split("\n") : [];
  if (saved === null) setItem.call(storage, KEY, "");
  Object.defineProperty(window, "__hostileCalls", { value: calls });
  window.__ostrelleEngine = { squatter: true };

  function replace(owner, name, lie) {
    owner[name] = function () {
      calls.push(name);
      setItem.call(storage, KEY, calls.join("\n"));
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
