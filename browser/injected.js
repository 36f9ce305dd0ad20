function installOstrelleEngine() {
  // The in-page half of the driver: the selector language, visibility, waits and the
  // preparation of input. Installed as a preload script in the driver's own sandbox of
  // every document, where the page's scripts can neither see it nor replace what it
  // uses; the driver calls it there as globalThis.__ostrelleEngine[op](...). Failures
  // are Errors whose message starts with "ostrelle:<kind>:" so the driver can tell them
  // from page exceptions.
  const KEY = '__ostrelleEngine';
  if (globalThis[KEY]) return;

  const fail = (kind, message) => new Error('ostrelle:' + kind + ':' + message);

  // ---- text ----------------------------------------------------------------------

  // Not page content: their text never counts as an element's text, and text lookups
  // never give them or anything inside them.
  const NOT_CONTENT = 'head, script, style, noscript, template';
  const NOT_CONTENT_NAMES = new Set(NOT_CONTENT.toUpperCase().split(', '));
  const isNotContent = (el) => NOT_CONTENT_NAMES.has(el.nodeName.toUpperCase());
  const holdsContent = (el) => !el.closest(NOT_CONTENT);

  // An element's text as a person reads it: its own text, its descendants' and that of
  // its open shadow tree, which the page shows in its place.
  function rawText(node) {
    let out = '';
    const walk = (n) => {
      for (let c = n.firstChild; c; c = c.nextSibling) {
        if (c.nodeType === Node.TEXT_NODE) out += c.data;
        else if (c.nodeType === Node.ELEMENT_NODE && !isNotContent(c)) walk(c);
      }
      if (n.shadowRoot) walk(n.shadowRoot);
    };
    walk(node);
    return out;
  }

  const collapse = (s) => s.replace(/\s+/g, ' ').trim();

  // ---- parsing -------------------------------------------------------------------

  // Walks `source` outside quotes, escapes, brackets and parentheses, calling
  // visit(i) at each top-level index; visit gives how many characters it took there
  // (0: none) or -1 to stop. Gives the open quote and the bracket depth where the walk
  // ended; a closing bracket without its opening one ends it at depth -1.
  function walkTopLevel(source, visit) {
    let depth = 0;
    let quote = null;
    for (let i = 0; i < source.length; i++) {
      const ch = source[i];
      if (quote) {
        if (ch === '\\') i++;
        else if (ch === quote) quote = null;
        continue;
      }
      if (ch === '\\') { i++; continue; }
      if (ch === '"' || ch === "'") quote = ch;
      else if (ch === '(' || ch === '[') depth++;
      else if (ch === ')' || ch === ']') {
        if (--depth < 0) break;
      } else if (depth === 0) {
        const taken = visit(i);
        if (taken < 0) break;
        if (taken > 0) i += taken - 1;
      }
    }
    return { quote, depth };
  }

  // Splits at top-level separators (isSeparator gives the length of the separator
  // that starts at an index, 0 for none). Gives [text, separator, text, ...].
  function splitTopLevel(source, isSeparator) {
    const parts = [];
    let start = 0;
    const end = walkTopLevel(source, (i) => {
      const length = isSeparator(source, i);
      if (length > 0) {
        parts.push(source.slice(start, i), source.slice(i, i + length));
        start = i + length;
      }
      return length;
    });
    if (end.depth < 0) throw fail('selector', 'unbalanced ")" or "]"');
    if (end.quote) throw fail('selector', 'unterminated string');
    if (end.depth !== 0) throw fail('selector', 'unbalanced "(" or "["');
    parts.push(source.slice(start));
    return parts;
  }

  function readQuoted(text) {
    const quote = text[0];
    let out = '';
    let i = 1;
    for (; i < text.length && text[i] !== quote; i++) {
      if (text[i] === '\\' && i + 1 < text.length) i++;
      out += text[i];
    }
    if (i >= text.length) throw fail('selector', 'unterminated string');
    return { value: out, rest: text.slice(i + 1) };
  }

  function checkCss(css) {
    try {
      document.createDocumentFragment().querySelector(css);
    } catch (e) {
      throw fail('selector', '"' + css + '" is not a valid selector');
    }
  }

  // One compound: CSS that el.matches() understands plus :has-text() needles.
  function parseCompound(text) {
    const needles = [];
    let css = '';
    let rest = text;
    for (;;) {
      const at = findTopLevel(rest, ':has-text(');
      if (at < 0) { css += rest; break; }
      css += rest.slice(0, at);
      const arg = rest.slice(at + ':has-text('.length).trimStart();
      // Only a quoted text is an argument: an empty or bare one would match every element.
      if (arg[0] !== '"' && arg[0] !== "'") throw fail('selector', ':has-text() takes a quoted text, as in :has-text("Bid")');
      const q = readQuoted(arg);
      const after = q.rest.trimStart();
      if (after[0] !== ')') throw fail('selector', ':has-text() takes one quoted text');
      needles.push(collapse(q.value).toLowerCase());
      rest = after.slice(1);
    }
    css = css.trim() || '*';
    checkCss(css);
    return { css, needles };
  }

  // Index of the first top-level occurrence of token, or -1.
  function findTopLevel(source, token) {
    let found = -1;
    walkTopLevel(source, (i) => {
      if (!source.startsWith(token, i)) return 0;
      found = i;
      return -1;
    });
    return found;
  }

  const combinatorAt = (s, i) => {
    const m = /^\s*[>+~]\s*|^\s+/.exec(s.slice(i));
    return m ? m[0].length : 0;
  };

  // A complex selector: compounds joined by combinators, right-most last.
  function parseComplex(text) {
    const pieces = splitTopLevel(text.trim(), combinatorAt);
    const steps = [];
    for (let i = 0; i < pieces.length; i += 2) {
      const combinator = i === 0 ? null : (pieces[i - 1].trim() || ' ');
      if (!pieces[i].trim()) throw fail('selector', 'a combinator lacks a selector on one side');
      steps.push({ combinator, ...parseCompound(pieces[i]) });
    }
    return steps;
  }

  function parseTextSelector(body) {
    const trimmed = body.trim();
    if (trimmed[0] === '"') {
      const q = readQuoted(trimmed);
      if (q.rest.trim()) throw fail('selector', 'text after the closing quote of text="…"');
      const needle = collapse(q.value);
      if (!needle) throw fail('selector', 'text="" needs a text between its quotes');
      return { kind: 'text', exact: true, needle };
    }
    if (!trimmed) throw fail('selector', 'text= needs a text');
    return { kind: 'text', exact: false, needle: collapse(trimmed).toLowerCase() };
  }

  const parsedCache = new Map();

  // A CSS selector keeps its whole text for the browser's own search of the document;
  // its alternatives, split into compounds, serve matching across shadow boundaries,
  // which the browser's search does not cross.
  function parse(selector) {
    if (typeof selector !== 'string' || !selector.trim()) throw fail('selector', 'empty selector');
    const cached = parsedCache.get(selector);
    if (cached) return cached;
    let parsed;
    const trimmed = selector.trim();
    if (trimmed.startsWith('text=')) {
      parsed = parseTextSelector(trimmed.slice(5));
    } else {
      const plainCss = findTopLevel(trimmed, ':has-text(') < 0;
      if (plainCss) checkCss(trimmed);
      const alternatives = splitTopLevel(trimmed, (s, i) => (s[i] === ',' ? 1 : 0))
        .filter((_, index) => index % 2 === 0)
        .map((alt) => {
          if (!alt.trim()) throw fail('selector', 'empty entry in a selector list');
          return parseComplex(alt);
        });
      parsed = plainCss ? { kind: 'css', css: trimmed, alternatives } : { kind: 'complex', alternatives };
    }
    parsedCache.set(selector, parsed);
    return parsed;
  }

  // ---- matching ------------------------------------------------------------------

  // The parent as selectors see it: the host stands above the top of its shadow tree.
  function composedParent(el) {
    if (el.parentElement) return el.parentElement;
    const parent = el.parentNode;
    return parent && parent.nodeType === Node.DOCUMENT_FRAGMENT_NODE && parent.host ? parent.host : null;
  }

  function matchesCompound(el, step) {
    if (!el.matches(step.css)) return false;
    if (!step.needles.length) return true;
    if (!holdsContent(el)) return false;
    const text = collapse(rawText(el)).toLowerCase();
    return step.needles.every((n) => text.includes(n));
  }

  function matchesFrom(el, steps, index) {
    if (!matchesCompound(el, steps[index])) return false;
    if (index === 0) return true;
    const combinator = steps[index].combinator;
    if (combinator === '>') {
      const parent = composedParent(el);
      return !!parent && matchesFrom(parent, steps, index - 1);
    }
    if (combinator === '+') return !!el.previousElementSibling && matchesFrom(el.previousElementSibling, steps, index - 1);
    if (combinator === '~') {
      for (let s = el.previousElementSibling; s; s = s.previousElementSibling) if (matchesFrom(s, steps, index - 1)) return true;
      return false;
    }
    for (let a = composedParent(el); a; a = composedParent(a)) if (matchesFrom(a, steps, index - 1)) return true;
    return false;
  }

  // Elements of one tree (a document or a shadow root) in its order.
  function treeOrder(elements) {
    const unique = [...new Set(elements)];
    unique.sort((a, b) => (a === b ? 0 : a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
    return unique;
  }

  function matchSteps(tree, alternatives) {
    const found = [];
    for (const steps of alternatives) {
      const last = steps[steps.length - 1];
      for (const el of tree.querySelectorAll(last.css)) if (matchesFrom(el, steps, steps.length - 1)) found.push(el);
    }
    return alternatives.length > 1 ? treeOrder(found) : found;
  }

  function textMatches(el, parsed) {
    const text = collapse(rawText(el));
    return parsed.exact ? text === parsed.needle : text.toLowerCase().includes(parsed.needle);
  }

  // The elements that hold the text, each the innermost: no child element, nor a child
  // of its shadow tree, holds the text on its own.
  function queryText(tree, parsed) {
    const found = [];
    for (const el of tree.querySelectorAll('*')) {
      if (!holdsContent(el) || !textMatches(el, parsed)) continue;
      const children = el.shadowRoot ? [...el.children, ...el.shadowRoot.children] : el.children;
      let inner = true;
      for (const child of children) {
        if (!isNotContent(child) && textMatches(child, parsed)) { inner = false; break; }
      }
      if (inner) found.push(el);
    }
    return found;
  }

  // The open shadow roots at or below the scope, each host's before those of later hosts
  // and followed by the roots nested in it. Closed roots are out of reach by design.
  function openShadowRoots(scope) {
    const roots = [];
    const visit = (root) => {
      const hosts = root.nodeType === Node.ELEMENT_NODE && root.shadowRoot ? [root] : [];
      for (const el of root.querySelectorAll('*')) if (el.shadowRoot) hosts.push(el);
      for (const host of hosts) {
        roots.push(host.shadowRoot);
        visit(host.shadowRoot);
      }
    };
    visit(scope);
    return roots;
  }

  // Matches within one tree: the scope's descendants, or a whole shadow root.
  function queryTree(tree, parsed) {
    if (parsed.kind === 'text') return queryText(tree, parsed);
    // Outside shadow trees the browser's own search gives the same answer, faster.
    if (parsed.kind === 'css' && tree.getRootNode() === document) return [...tree.querySelectorAll(parsed.css)];
    return matchSteps(tree, parsed.alternatives);
  }

  // The one search behind every lookup: matches in the scope's own tree in document
  // order, then those inside open shadow roots.
  function queryAll(root, selector) {
    const parsed = parse(selector);
    const scope = root || document;
    const found = queryTree(scope, parsed);
    for (const shadow of openShadowRoots(scope)) found.push(...queryTree(shadow, parsed));
    return found;
  }

  // The first of queryAll's matches. The shadow roots are searched only when the scope's
  // own tree holds none: every step through the page's nodes from our sandbox is costly.
  function queryFirst(root, selector) {
    const parsed = parse(selector);
    const scope = root || document;
    const own = parsed.kind === 'css' && scope.getRootNode() === document
      ? scope.querySelector(parsed.css)
      : queryTree(scope, parsed)[0];
    if (own) return own;
    for (const shadow of openShadowRoots(scope)) {
      const found = queryTree(shadow, parsed)[0];
      if (found) return found;
    }
    return null;
  }

  // ---- visibility and waits ------------------------------------------------------

  function isVisible(el) {
    if (!el || el.nodeType !== Node.ELEMENT_NODE || !el.isConnected) return false;
    // What the browser does not render is not seen, even where it still reports a box:
    // the content of a closed <details>, a content-visibility: hidden subtree.
    if (!el.checkVisibility()) return false;
    const rect = el.getBoundingClientRect();
    if (!(rect.width > 0 && rect.height > 0)) return false;
    return getComputedStyle(el).visibility !== 'hidden';
  }

  // A promise that settles when check() gives something, re-checking on DOM changes and
  // on a short interval (style and layout changes raise no mutation).
  // Firefox never answers for a promise whose document went away, so a leaving
  // document rejects its waits ("replaced") and the driver arms them again in the next.
  function waitUntil(check, timeoutMs, describeTimeout) {
    return new Promise((resolve, reject) => {
      let observer = null;
      let interval = null;
      let timer = null;
      const leaving = () => finish(reject, fail('replaced', 'the document was replaced'));
      const finish = (fn, value) => {
        if (observer) observer.disconnect();
        clearInterval(interval);
        clearTimeout(timer);
        removeEventListener('pagehide', leaving);
        fn(value);
      };
      const attempt = () => {
        let value;
        try {
          value = check();
        } catch (e) {
          finish(reject, e);
          return true;
        }
        if (value) { finish(resolve, value); return true; }
        return false;
      };
      if (attempt()) return;
      addEventListener('pagehide', leaving);
      observer = new MutationObserver(attempt);
      observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
      interval = setInterval(attempt, 100);
      timer = setTimeout(() => finish(reject, fail('timeout', describeTimeout())), Math.max(0, timeoutMs));
    });
  }

  function waitFor(selector, timeoutMs) {
    parse(selector);
    return waitUntil(
      () => queryAll(document, selector).find(isVisible) || null,
      timeoutMs,
      () => 'no visible element matches ' + selector);
  }

  // ---- input preparation ---------------------------------------------------------

  function requireAttached(el) {
    if (!el.isConnected) throw fail('gone', 'the element is no longer attached to the page');
  }

  function inViewport(rect) {
    return rect.top >= 0 && rect.left >= 0 && rect.bottom <= innerHeight && rect.right <= innerWidth;
  }

  // Gives whether it scrolled.
  function scrollIntoViewIfNeeded(el) {
    requireAttached(el);
    if (el.nodeType !== Node.ELEMENT_NODE || inViewport(el.getBoundingClientRect())) return false;
    el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
    return true;
  }

  // Elements move by animations and transitions, which the document lists, or by
  // scripts that change the document or scroll it from frame to frame. When neither
  // happened of late, nothing can be moving, and a click need not watch its element's
  // box across a frame first.
  const QUIET_MS = 100;
  let lastChange = performance.now();
  const noteChange = () => { lastChange = performance.now(); };
  new MutationObserver(noteChange).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  addEventListener('scroll', noteChange, { capture: true, passive: true });
  const mayBeMoving = () =>
    performance.now() - lastChange < QUIET_MS || document.getAnimations().some((a) => a.playState === 'running');

  const nextFrame = () => new Promise((resolve) => {
    let done = false;
    const once = () => { if (!done) { done = true; resolve(); } };
    requestAnimationFrame(once);
    setTimeout(once, 50);
  });

  function describe(el) {
    let text = el.nodeName.toLowerCase();
    if (el.id) text += '#' + el.id;
    if (typeof el.className === 'string' && el.className.trim()) text += '.' + el.className.trim().split(/\s+/).join('.');
    return '<' + text + '>';
  }

  // Covers disabled controls and those inside a disabled fieldset.
  const isDisabled = (el) => el.nodeType === Node.ELEMENT_NODE && el.matches(':disabled');

  // Waits until a pointer at the element's centre would reach it, and gives that point
  // in viewport CSS pixels.
  async function prepareClick(el, timeoutMs) {
    const deadline = performance.now() + timeoutMs;
    let reason = 'not checked';
    let last = null;
    for (;;) {
      requireAttached(el);
      const scrolled = scrollIntoViewIfNeeded(el);
      const rect = el.getBoundingClientRect();
      // Animations move once a frame, when the document's clock does; on a busy machine
      // two looks a timer apart can fall within one frame.
      const frame = document.timeline.currentTime;
      // The first look settles it when nothing can be moving; otherwise the box must
      // stay the same from one frame to the next.
      const steady = last
        ? frame !== last.frame && rect.x === last.rect.x && rect.y === last.rect.y &&
          rect.width === last.rect.width && rect.height === last.rect.height
        : !scrolled && !mayBeMoving();
      last = { rect, frame };
      if (!isVisible(el)) reason = 'it is not visible';
      else if (isDisabled(el)) reason = 'it is disabled';
      else if (!steady) reason = 'it is still moving';
      else {
        const left = Math.max(rect.left, 0);
        const top = Math.max(rect.top, 0);
        const right = Math.min(rect.right, innerWidth);
        const bottom = Math.min(rect.bottom, innerHeight);
        const x = Math.floor((left + right) / 2);
        const y = Math.floor((top + bottom) / 2);
        const hit = document.elementFromPoint(x, y);
        if (hit && (hit === el || el.contains(hit) || (hit.getRootNode() !== document && el.contains(hit.getRootNode().host)))) return { x, y };
        reason = hit ? describe(hit) + ' covers it' : 'it lies outside the viewport';
      }
      if (performance.now() >= deadline) throw fail('timeout', 'the element ' + describe(el) + ' cannot take a click: ' + reason);
      await nextFrame();
    }
  }

  const TEXT_INPUT_TYPES = new Set(['', 'text', 'search', 'email', 'url', 'tel', 'password', 'number']);

  function editableKind(el) {
    if (el.nodeName === 'TEXTAREA') return 'field';
    if (el.nodeName === 'INPUT') return TEXT_INPUT_TYPES.has((el.getAttribute('type') || '').toLowerCase()) ? 'field' : null;
    if (el.isContentEditable) return 'editable';
    return null;
  }

  async function fill(el, text, timeoutMs) {
    requireAttached(el);
    const kind = editableKind(el);
    if (!kind) throw fail('fill', 'the element ' + describe(el) + ' is not a text field, text area or editable element');
    await waitUntil(
      () => el.isConnected && isVisible(el) && !isDisabled(el) && !el.readOnly,
      timeoutMs,
      () => 'the element ' + describe(el) + ' is not visible and editable');
    scrollIntoViewIfNeeded(el);
    el.focus();
    if (kind === 'field') {
      el.select();
    } else {
      const range = document.createRange();
      range.selectNodeContents(el);
      const selection = getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    }
    // Typing announces itself with a cancelable beforeinput, then inserts at the
    // selection (which fires input and keeps undo working). execCommand raises no
    // beforeinput of its own.
    const inputType = text ? 'insertText' : 'deleteContentBackward';
    const proceed = el.dispatchEvent(new InputEvent('beforeinput', { bubbles: true, cancelable: true, composed: true, inputType, data: text || null }));
    if (!proceed) return;
    if (text) document.execCommand('insertText', false, text);
    else document.execCommand('delete', false);
    if (kind === 'field') {
      if (el.value !== text) {
        const proto = el.nodeName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
        Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, text);
        el.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertReplacementText', data: text }));
      }
      el.dispatchEvent(new Event('change', { bubbles: true }));
    }
  }

  function focus(el) {
    requireAttached(el);
    scrollIntoViewIfNeeded(el);
    el.focus();
  }

  function innerText(el) {
    requireAttached(el);
    return el.nodeType === Node.ELEMENT_NODE && 'innerText' in el ? el.innerText : el.textContent || '';
  }

  function textContent(el) {
    return el.textContent || '';
  }

  function documentSize() {
    const d = document.documentElement;
    const b = document.body;
    return {
      width: Math.max(d.scrollWidth, b ? b.scrollWidth : 0, d.clientWidth),
      height: Math.max(d.scrollHeight, b ? b.scrollHeight : 0, d.clientHeight),
    };
  }

  const engine = {
    query: queryFirst,
    queryAll: (root, selector) => queryAll(root, selector),
    waitFor,
    isVisible,
    prepareClick,
    fill,
    focus,
    innerText,
    textContent,
    scrollIntoViewIfNeeded,
    documentSize,
  };
  Object.defineProperty(globalThis, KEY, { value: Object.freeze(engine), configurable: false, enumerable: false });
}
