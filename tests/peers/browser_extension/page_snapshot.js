// The page record both test back ends answer `observe` with: one function that runs inside the
// page (injected by the test extension, evaluated over DevTools by the test worker). Controls get
// refs stored on the elements themselves, so a later action finds the same element.

function readPage(options) {
  // A page that is not a secure context (about:blank under some openers) has no randomUUID.
  const documentId = crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2);
  const state = (window.__kovra = window.__kovra || { document_id: documentId, next: 1 });
  const selector = "input, textarea, select, button, a[href], [role=button], [role=checkbox], [role=link]";
  const visible = (el) => {
    if (el.type === "hidden") return false;
    const box = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return box.width > 0 && box.height > 0 && style.visibility !== "hidden" && style.display !== "none";
  };
  const labelOf = (el) => {
    if (el.labels && el.labels.length) return el.labels[0].innerText.trim();
    if (el.getAttribute("aria-label")) return el.getAttribute("aria-label");
    if (el.tagName === "INPUT" && (el.type === "submit" || el.type === "button")) return el.value;
    if (el.tagName === "INPUT" || el.tagName === "TEXTAREA") return el.placeholder || "";
    if (el.tagName === "SELECT") return "";
    return (el.innerText || "").trim();
  };
  const all = Array.from(document.querySelectorAll(selector)).filter(visible);
  const elements = [];
  for (let i = options.element_offset; i < all.length && elements.length < options.element_limit; i++) {
    const el = all[i];
    if (!el.dataset.kovraRef) el.dataset.kovraRef = "e" + state.next++;
    const box = el.getBoundingClientRect();
    const item = {
      ref: el.dataset.kovraRef,
      tag: el.tagName.toLowerCase(),
      text: labelOf(el),
      frame_id: "main",
      in_viewport: box.bottom > 0 && box.top < innerHeight && box.right > 0 && box.left < innerWidth,
    };
    if (el.getAttribute("role")) item.role = el.getAttribute("role");
    if (el.type && el.tagName !== "BUTTON" && el.tagName !== "SELECT") item.type = el.type;
    const valued = el.tagName !== "BUTTON" && el.type !== "submit" && el.type !== "checkbox" && el.type !== "radio";
    if ("value" in el && valued) {
      if (el.value) item.value = el.value;
    }
    if (el.type === "checkbox" || el.type === "radio") item.checked = el.checked;
    if (el.disabled) item.disabled = true;
    if (el.readOnly) item.readonly = true;
    if (document.activeElement === el) item.focused = true;
    if (el.tagName === "A") item.href = el.href;
    if (el.tagName === "SELECT") {
      const choices = Array.from(el.options);
      item.options = choices.slice(0, options.option_limit).map((o) => ({
        label: o.label, value: o.value, selected: o.selected, disabled: o.disabled,
      }));
      item.options_total = choices.length;
    }
    elements.push(item);
  }
  const text = document.body ? document.body.innerText : "";
  const piece = text.slice(options.text_offset, options.text_offset + options.text_limit);
  const snapshot = {
    url: location.href,
    title: document.title,
    document_id: state.document_id,
    width: innerWidth,
    height: innerHeight,
    elements,
    element_offset: options.element_offset,
    element_total: all.length,
    text: piece,
    text_offset: options.text_offset,
    text_total_chars: text.length,
  };
  if (options.element_offset + elements.length < all.length) {
    snapshot.next_element_offset = options.element_offset + elements.length;
  }
  if (options.text_offset + piece.length < text.length) snapshot.text_next_offset = options.text_offset + piece.length;
  if (typeof options.text_query === "string") {
    snapshot.text_query = { literal: options.text_query, found: text.includes(options.text_query) };
  }
  const focused = document.activeElement;
  if (focused && focused.dataset && focused.dataset.kovraRef) {
    snapshot.focus = { target: { element_ref: focused.dataset.kovraRef } };
  }
  return snapshot;
}

// The test worker loads this file as a node module; the extension imports it as a script.
if (typeof module !== "undefined") module.exports = { readPage };
