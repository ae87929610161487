// The pages compiled into the executable, served unchanged.
#pragma once
#include <string_view>

namespace web {
extern const std::string_view console_html;  // GET /
extern const std::string_view status_html;   // GET /status
extern const std::string_view script_js;     // GET /script.js
}  // namespace web
