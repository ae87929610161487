// QR codes drawn as SVG, for addresses a phone scans from a page (an
// authenticator app's otpauth:// address): the picture is part of the reply,
// so the page loads nothing from elsewhere. libqrencode makes the matrix.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// An SVG document of the QR code of `text` (error correction level M, a
// quiet zone of four modules), black modules on white, scaled by its
// viewBox; an error when the text cannot be encoded.
Result<std::string> qrSVG(std::string_view text);

}  // namespace platform
