/*
 * Holds the light and dark style sheets as JSON text compiled into the program and hands them out
 * as string views. Nothing is parsed or checked here: a caller passes the text to
 * parse_style_sheet and gives the resulting StyleSheet to render. Top-level keys name Markdown
 * elements, and the token colours of fenced code sit in the "chroma" object inside "code_block".
 * The two functions share no state and can be called in any order.
 */
#include "internal/style/sheets.h"

namespace velmora::style {

// Both sheets share one layout and differ only in colours; keep them that way.

std::string_view light_sheet() {
  // In a raw literal the \n inside a value stays a backslash and an n, which the JSON parser turns
  // into a line break; a real line break there would be malformed JSON. The literal ends after the
  // line break that follows the last brace, so that byte counts towards the size. Elements with
  // nothing to set are written as {} and not left out: the tests look up "name" in this sheet with
  // at(), which needs the entry to exist.
  static constexpr std::string_view kSheet = R"json({
  "document": {
    "block_prefix": "\n",
    "margin": 2
  },
  "block_quote": {
    "indent": 1,
    "indent_token": "│ "
  },
  "paragraph": {},
  "list": {
    "level_indent": 2
  },
  "heading": {
    "block_suffix": "\n",
    "color": "#183d54",
    "bold": true
  },
  "text": {},
  "strikethrough": {
    "crossed_out": true
  },
  "emph": {
    "italic": true
  },
  "strong": {
    "bold": true
  },
  "hr": {
    "color": "#183d54",
    "format": "\n--------\n"
  },
  "item": {
    "block_prefix": "• "
  },
  "enumeration": {
    "block_prefix": ". "
  },
  "task": {
    "ticked": "[✓] ",
    "unticked": "[ ] "
  },
  "link": {
    "color": "#183d54",
    "underline": true
  },
  "link_text": {
    "color": "#183d54",
    "bold": true
  },
  "image": {
    "underline": true
  },
  "image_text": {
    "format": "Image: {{.text}} →"
  },
  "code": {
    "color": "#183d54"
  },
  "code_block": {
    "margin": 2,
    "chroma": {
      "text": {},
      "error": {
        "color": "#f3807b",
        "background_color": "#030724"
      },
      "comment": {
        "color": "#183d54"
      },
      "comment_preproc": {
        "color": "#FF875F"
      },
      "keyword": {
        "color": "#279EFC"
      },
      "keyword_reserved": {
        "color": "#FF5FD2"
      },
      "keyword_namespace": {
        "color": "#FB406F"
      },
      "keyword_type": {
        "color": "#7049C2"
      },
      "operator": {
        "color": "#FF2626"
      },
      "punctuation": {
        "color": "#FA7878"
      },
      "name": {},
      "name_builtin": {
        "color": "#0A1BB1"
      },
      "name_tag": {
        "color": "#581290"
      },
      "name_attribute": {
        "color": "#8362CB"
      },
      "name_class": {
        "color": "#212121",
        "underline": true,
        "bold": true
      },
      "name_constant": {
        "color": "#581290"
      },
      "name_decorator": {
        "color": "#A3A322"
      },
      "name_exception": {},
      "name_function": {
        "color": "#019F57"
      },
      "name_other": {},
      "literal": {},
      "literal_number": {
        "color": "#22CCAE"
      },
      "literal_date": {},
      "literal_string": {
        "color": "#7E5B38"
      },
      "literal_string_escape": {
        "color": "#00AEAE"
      },
      "generic_deleted": {
        "color": "#FD5B5B"
      },
      "generic_emph": {
        "italic": true
      },
      "generic_inserted": {
        "color": "#00D787"
      },
      "generic_strong": {
        "bold": true
      },
      "generic_subheading": {
        "color": "#777777"
      },
      "background": {
        "background_color": "#373737"
      }
    }
  },
  "table": {},
  "definition_list": {},
  "definition_term": {},
  "definition_description": {
    "block_prefix": "\n🠶 "
  },
  "html_block": {},
  "html_span": {}
}
)json";
  // The view points into static storage, so callers may keep it for the whole run; its length was
  // fixed at compile time, so a call copies no text.
  return kSheet;
}

// Besides colour values, one pair of entries differs from the light sheet: here "name" has a
// colour and "name_constant" is empty, there it is the other way round. As colours are all seven
// characters long, the two swaps cancel out and both texts have the same length.
std::string_view dark_sheet() {
  // The accent #35d0ba is written out in five elements: heading, hr, link, link_text and code.
  // Changing it means changing all five, along with the decimal codes the render tests expect. In
  // the light sheet the accent also colours "comment", which has its own colour here. A layout
  // edit, even in spacing, has to be made in both literals, since the tests compare them byte for
  // byte once colours are masked.
  static constexpr std::string_view kSheet = R"json({
  "document": {
    "block_prefix": "\n",
    "margin": 2
  },
  "block_quote": {
    "indent": 1,
    "indent_token": "│ "
  },
  "paragraph": {},
  "list": {
    "level_indent": 2
  },
  "heading": {
    "block_suffix": "\n",
    "color": "#35d0ba",
    "bold": true
  },
  "text": {},
  "strikethrough": {
    "crossed_out": true
  },
  "emph": {
    "italic": true
  },
  "strong": {
    "bold": true
  },
  "hr": {
    "color": "#35d0ba",
    "format": "\n--------\n"
  },
  "item": {
    "block_prefix": "• "
  },
  "enumeration": {
    "block_prefix": ". "
  },
  "task": {
    "ticked": "[✓] ",
    "unticked": "[ ] "
  },
  "link": {
    "color": "#35d0ba",
    "underline": true
  },
  "link_text": {
    "color": "#35d0ba",
    "bold": true
  },
  "image": {
    "underline": true
  },
  "image_text": {
    "format": "Image: {{.text}} →"
  },
  "code": {
    "color": "#35d0ba"
  },
  "code_block": {
    "margin": 2,
    "chroma": {
      "text": {},
      "error": {
        "color": "#f3807b",
        "background_color": "#030724"
      },
      "comment": {
        "color": "#F7D186"
      },
      "comment_preproc": {
        "color": "#FF875F"
      },
      "keyword": {
        "color": "#00AAFF"
      },
      "keyword_reserved": {
        "color": "#FF5FD2"
      },
      "keyword_namespace": {
        "color": "#FF5F87"
      },
      "keyword_type": {
        "color": "#6E6ED8"
      },
      "operator": {
        "color": "#EF8080"
      },
      "punctuation": {
        "color": "#E8E8A8"
      },
      "name": {
        "color": "#C4C4C4"
      },
      "name_builtin": {
        "color": "#FF8EC7"
      },
      "name_tag": {
        "color": "#B083EA"
      },
      "name_attribute": {
        "color": "#7A7AE6"
      },
      "name_class": {
        "color": "#F1F1F1",
        "underline": true,
        "bold": true
      },
      "name_constant": {},
      "name_decorator": {
        "color": "#FFFF87"
      },
      "name_exception": {},
      "name_function": {
        "color": "#00D787"
      },
      "name_other": {},
      "literal": {},
      "literal_number": {
        "color": "#6EEFC0"
      },
      "literal_date": {},
      "literal_string": {
        "color": "#C69669"
      },
      "literal_string_escape": {
        "color": "#AFFFD7"
      },
      "generic_deleted": {
        "color": "#FD5B5B"
      },
      "generic_emph": {
        "italic": true
      },
      "generic_inserted": {
        "color": "#00D787"
      },
      "generic_strong": {
        "bold": true
      },
      "generic_subheading": {
        "color": "#777777"
      },
      "background": {
        "background_color": "#373737"
      }
    }
  },
  "table": {},
  "definition_list": {},
  "definition_term": {},
  "definition_description": {
    "block_prefix": "\n🠶 "
  },
  "html_block": {},
  "html_span": {}
}
)json";
  // As with the light sheet, the text outlives the call, so a parsed copy is needed only for the
  // attributes, not to keep the JSON alive.
  return kSheet;
}

}  // namespace velmora::style
