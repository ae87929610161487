// The pages compiled into the executable, served unchanged: the console and
// the status page as joined from their pieces under web/, and the tracking
// script.
#pragma once
#include <string_view>

namespace web {
extern const std::string_view console_html;  // GET /
extern const std::string_view status_html;   // GET /status
extern const std::string_view script_js;     // GET /script.js
}  // namespace web
