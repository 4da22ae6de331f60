// The program's own inline scripts, each in one place: the pages write them
// between their tags as they stand here, and the page policy allows exactly
// these texts by their SHA-256 hashes.
#pragma once

#include <array>
#include <string_view>

namespace veskal {

// Login and setup: the first field takes the focus.
inline constexpr std::string_view kFocusScript =
    "\n//<!--\nfunction setFocus()\n{\n  document.forms[0].elements[0].focus();\n}\n//-->\n";

// Compose: the focus goes to To, or to the text when answering.
inline constexpr std::string_view kComposeFocusScript =
    "\n//<!--\n"
    "function setToFocus()\n{\n  document.forms[0].elements['emto'].focus();\n}\n"
    "function setTextFocus()\n{\n  document.forms[0].elements['text'].focus();\n}\n"
    "//-->\n";

// Compose: the caret goes to the start of the text.
inline constexpr std::string_view kSelectionScript =
    "\n//<!--\n"
    "function setSelectionRange(input, selectionStart, selectionEnd)\n{\n"
    "if(input.setSelectionRange)\n{\n"
    "input.focus();\n"
    "input.setSelectionRange(selectionStart, selectionEnd);}\n"
    "else if(input.createTextRange)\n{\n"
    "var range=input.createTextRange();\n"
    "range.collapse(true);\n"
    "range.moveEnd('character', selectionEnd);\n"
    "range.moveStart('character', selectionStart);\n"
    "range.select();\n}\n}\n"
    "//-->\n";

// Inbox: the check boxes and the delete of the checked messages.
inline constexpr std::string_view kInboxScript =
    "\n//<!--\n"
    "function checkSubmit()\n{\n"
    " window.focus();\n"
    " var ok=confirm(\"Delete all selected messages on this page?\\r\\n\\r\\nThis action cannot be undone!\");\n"
    " if(ok)\n  return true;\n else\n  return false;\n}\n"
    "var checkflag = false;\n"
    "function SetAll(field, flag)\n"
    "{\n  for (i = 0; i < field.length; i++)\n"
    "   field[i].checked = flag;\n"
    "  checkflag = flag;\n }\n"
    "function CheckAll(field)\n{\n"
    " if (checkflag == false)\n {\n"
    "  for (i = 0; i < field.length; i++)\n  {\n"
    "   field[i].checked = true;\n  }\n"
    "  checkflag = true;\n }\n"
    " else\n {\n"
    "  for (i = 0; i < field.length; i++)\n  {\n"
    "   field[i].checked = false;\n  } \n"
    "  checkflag = false;\n }\n"
    " return checkflag;\n}\n"
    "function submitform()\n{\n"
    "if(checkSubmit())\n"
    "  document.inbox.submit();\n}\n"
    "// -->\n";

// Inbox: every box unticked when the page is shown again.
inline constexpr std::string_view kInboxResetScript =
    "\n//<!--\ndocument.inbox.chkall.checked=false;\ncheckflag=false;\nSetAll(self.document.inbox,checkflag);\n//-->\n";

// The page's own reload: after data-secs seconds it opens data-url (the page's
// link with the fresh token, so an open page keeps its session alive), and
// says when that will be. A script, not a timed meta refresh, so that a page
// that failed (a refused login) simply leaves it out.
inline constexpr std::string_view kRefreshScript =
    "(function(){var e=document.getElementById(\"refresh\"),s=+e.getAttribute(\"data-secs\"),"
    "t=new Date(Date.now()+s*1000);e.textContent=\"Next refresh at \"+t.toLocaleTimeString();"
    "setTimeout(function(){location.replace(e.getAttribute(\"data-url\"))},s*1000)})();";

inline constexpr std::array kPageScripts = {kFocusScript,     kComposeFocusScript, kSelectionScript,
                                            kInboxScript,     kInboxResetScript,   kRefreshScript};

}  // namespace veskal
