// The pages' behaviour: the page policy allows no inline handler and no javascript: URL, so
// the markup marks what needs a script with data attributes and this file does the work.
//   data-check-all    a check box that checks or clears every other box of its form
//   data-highlight    a table row drawn highlighted while the pointer is over it
//   data-caret-start  a text area whose caret goes to the start when it takes the focus
//   data-focus        on the body: the field that takes the focus ("first", or a field name)
(function () {
  'use strict';

  function checkAll(box) {
    var form = box.form;
    if (!form) return;
    for (var i = 0; i < form.elements.length; i++) {
      var e = form.elements[i];
      if (e.type === 'checkbox' && e !== box) e.checked = box.checked;
    }
  }

  function each(selector, fn) {
    var nodes = document.querySelectorAll(selector);
    for (var i = 0; i < nodes.length; i++) fn(nodes[i]);
  }

  function focusField() {
    var want = document.body && document.body.getAttribute('data-focus');
    var form = document.forms[0];
    if (!want || !form) return;
    var field = want === 'first' ? form.elements[0] : form.elements[want];
    if (field && field.focus) field.focus();
  }

  document.addEventListener('DOMContentLoaded', function () {
    each('[data-check-all]', function (box) {
      box.addEventListener('click', function () { checkAll(box); });
    });
    each('[data-highlight]', function (row) {
      row.addEventListener('mouseover', function () { row.className = 'highlight'; });
      row.addEventListener('mouseout', function () { row.className = 'normal'; });
    });
    each('[data-caret-start]', function (area) {
      area.addEventListener('focus', function () { area.setSelectionRange(0, 0); });
    });
    focusField();
  });

  // The links whose href is a script: the policy would refuse to run them.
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
