// The pages' event attributes and script links, run from this file: the page policy allows
// no inline handler and no javascript: URL. Loaded in the head, it takes each handler
// attribute off its element as the parser adds it, before any event could run it, and does
// its work here; window.status, which no current browser shows, is left out.
(function () {
  'use strict';
  var handled = ['onmouseover', 'onmouseout', 'onclick', 'onfocus'];
  var selector = '[onmouseover],[onmouseout],[onclick],[onfocus]';

  function checkAll(box) {
    var form = box.form;
    if (!form) return;
    for (var i = 0; i < form.elements.length; i++) {
      var e = form.elements[i];
      if (e.type === 'checkbox' && e !== box) e.checked = box.checked;
    }
  }

  function strip(el) {
    var onclick = el.getAttribute('onclick');
    var onfocus = el.getAttribute('onfocus');
    var over = el.getAttribute('onmouseover');
    for (var j = 0; j < handled.length; j++) el.removeAttribute(handled[j]);
    if (onclick && /CheckAll/.test(onclick)) el.addEventListener('click', function () { checkAll(el); });
    if (onfocus && /setSelectionRange/.test(onfocus)) {
      el.addEventListener('focus', function () { el.setSelectionRange(0, 0); });
    }
    if (over && /className/.test(over)) {
      el.addEventListener('mouseover', function () { el.className = 'highlight'; });
      el.addEventListener('mouseout', function () { el.className = 'normal'; });
    }
  }

  function sweep(root) {
    if (root.nodeType !== 1) return;
    if (root.matches(selector)) strip(root);
    var nodes = root.querySelectorAll(selector);
    for (var i = 0; i < nodes.length; i++) strip(nodes[i]);
  }

  var observer = new MutationObserver(function (records) {
    for (var i = 0; i < records.length; i++) {
      for (var j = 0; j < records[i].addedNodes.length; j++) sweep(records[i].addedNodes[j]);
    }
  });
  observer.observe(document.documentElement, { childList: true, subtree: true });

  // The body's data-focus names the field that takes the focus: "first" (the form's first), or a field name.
  function focusField() {
    var want = document.body && document.body.getAttribute('data-focus');
    var form = document.forms[0];
    if (!want || !form) return;
    var field = want === 'first' ? form.elements[0] : form.elements[want];
    if (field && field.focus) field.focus();
  }

  document.addEventListener('DOMContentLoaded', function () {
    sweep(document.documentElement);
    observer.disconnect();
    focusField();
  });

  document.addEventListener('click', function (event) {
    var link = event.target.closest && event.target.closest('a[href^="javascript:"]');
    if (!link) return;
    var code = link.getAttribute('href');
    event.preventDefault();
    if (/history\.back\(\)/.test(code)) history.back();
    else if (/submitform\(\)/.test(code) &&
             confirm('Delete all selected messages on this page?\r\n\r\nThis action cannot be undone!')) {
      link.closest('form').submit();
    }
  });
}());
