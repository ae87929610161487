// Text helpers: quoting, durations, integers, trimming, letter case and UTF-8.
// The two Unicode tables below were derived from the Unicode 14 character
// database: printable code points above ASCII (general categories L, M, N, P
// and S) and simple case folding (CaseFolding statuses C and S).
#include "platform/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <limits>
#include <utility>

#include <locale.h>
#include <wctype.h>

namespace platform {
namespace {

// ---- Unicode tables ---------------------------------------------------------

struct Range {
  // Both ends belong to the range, so a single code point is stored with lo equal to hi. isPrint
  // searches by hi, which works because the ranges are sorted and do not overlap.
  char32_t lo;
  char32_t hi;
};

// Printable code points from U+0080 up, as sorted inclusive ranges.
// clang-format off
constexpr Range kPrintable[] = {
{0x00A1, 0x00AC}, {0x00AE, 0x0377}, {0x037A, 0x037F}, {0x0384, 0x038A}, {0x038C, 0x038C}, {0x038E, 0x03A1},
{0x03A3, 0x052F}, {0x0531, 0x0556}, {0x0559, 0x058A}, {0x058D, 0x058F}, {0x0591, 0x05C7}, {0x05D0, 0x05EA},
{0x05EF, 0x05F4}, {0x0606, 0x061B}, {0x061D, 0x06DC}, {0x06DE, 0x070D}, {0x0710, 0x074A}, {0x074D, 0x07B1},
{0x07C0, 0x07FA}, {0x07FD, 0x082D}, {0x0830, 0x083E}, {0x0840, 0x085B}, {0x085E, 0x085E}, {0x0860, 0x086A},
{0x0870, 0x088E}, {0x0898, 0x08E1}, {0x08E3, 0x0983}, {0x0985, 0x098C}, {0x098F, 0x0990}, {0x0993, 0x09A8},
{0x09AA, 0x09B0}, {0x09B2, 0x09B2}, {0x09B6, 0x09B9}, {0x09BC, 0x09C4}, {0x09C7, 0x09C8}, {0x09CB, 0x09CE},
{0x09D7, 0x09D7}, {0x09DC, 0x09DD}, {0x09DF, 0x09E3}, {0x09E6, 0x09FE}, {0x0A01, 0x0A03}, {0x0A05, 0x0A0A},
{0x0A0F, 0x0A10}, {0x0A13, 0x0A28}, {0x0A2A, 0x0A30}, {0x0A32, 0x0A33}, {0x0A35, 0x0A36}, {0x0A38, 0x0A39},
{0x0A3C, 0x0A3C}, {0x0A3E, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D}, {0x0A51, 0x0A51}, {0x0A59, 0x0A5C},
{0x0A5E, 0x0A5E}, {0x0A66, 0x0A76}, {0x0A81, 0x0A83}, {0x0A85, 0x0A8D}, {0x0A8F, 0x0A91}, {0x0A93, 0x0AA8},
{0x0AAA, 0x0AB0}, {0x0AB2, 0x0AB3}, {0x0AB5, 0x0AB9}, {0x0ABC, 0x0AC5}, {0x0AC7, 0x0AC9}, {0x0ACB, 0x0ACD},
{0x0AD0, 0x0AD0}, {0x0AE0, 0x0AE3}, {0x0AE6, 0x0AF1}, {0x0AF9, 0x0AFF}, {0x0B01, 0x0B03}, {0x0B05, 0x0B0C},
{0x0B0F, 0x0B10}, {0x0B13, 0x0B28}, {0x0B2A, 0x0B30}, {0x0B32, 0x0B33}, {0x0B35, 0x0B39}, {0x0B3C, 0x0B44},
{0x0B47, 0x0B48}, {0x0B4B, 0x0B4D}, {0x0B55, 0x0B57}, {0x0B5C, 0x0B5D}, {0x0B5F, 0x0B63}, {0x0B66, 0x0B77},
{0x0B82, 0x0B83}, {0x0B85, 0x0B8A}, {0x0B8E, 0x0B90}, {0x0B92, 0x0B95}, {0x0B99, 0x0B9A}, {0x0B9C, 0x0B9C},
{0x0B9E, 0x0B9F}, {0x0BA3, 0x0BA4}, {0x0BA8, 0x0BAA}, {0x0BAE, 0x0BB9}, {0x0BBE, 0x0BC2}, {0x0BC6, 0x0BC8},
{0x0BCA, 0x0BCD}, {0x0BD0, 0x0BD0}, {0x0BD7, 0x0BD7}, {0x0BE6, 0x0BFA}, {0x0C00, 0x0C0C}, {0x0C0E, 0x0C10},
{0x0C12, 0x0C28}, {0x0C2A, 0x0C39}, {0x0C3C, 0x0C44}, {0x0C46, 0x0C48}, {0x0C4A, 0x0C4D}, {0x0C55, 0x0C56},
{0x0C58, 0x0C5A}, {0x0C5D, 0x0C5D}, {0x0C60, 0x0C63}, {0x0C66, 0x0C6F}, {0x0C77, 0x0C8C}, {0x0C8E, 0x0C90},
{0x0C92, 0x0CA8}, {0x0CAA, 0x0CB3}, {0x0CB5, 0x0CB9}, {0x0CBC, 0x0CC4}, {0x0CC6, 0x0CC8}, {0x0CCA, 0x0CCD},
{0x0CD5, 0x0CD6}, {0x0CDD, 0x0CDE}, {0x0CE0, 0x0CE3}, {0x0CE6, 0x0CEF}, {0x0CF1, 0x0CF2}, {0x0D00, 0x0D0C},
{0x0D0E, 0x0D10}, {0x0D12, 0x0D44}, {0x0D46, 0x0D48}, {0x0D4A, 0x0D4F}, {0x0D54, 0x0D63}, {0x0D66, 0x0D7F},
{0x0D81, 0x0D83}, {0x0D85, 0x0D96}, {0x0D9A, 0x0DB1}, {0x0DB3, 0x0DBB}, {0x0DBD, 0x0DBD}, {0x0DC0, 0x0DC6},
{0x0DCA, 0x0DCA}, {0x0DCF, 0x0DD4}, {0x0DD6, 0x0DD6}, {0x0DD8, 0x0DDF}, {0x0DE6, 0x0DEF}, {0x0DF2, 0x0DF4},
{0x0E01, 0x0E3A}, {0x0E3F, 0x0E5B}, {0x0E81, 0x0E82}, {0x0E84, 0x0E84}, {0x0E86, 0x0E8A}, {0x0E8C, 0x0EA3},
{0x0EA5, 0x0EA5}, {0x0EA7, 0x0EBD}, {0x0EC0, 0x0EC4}, {0x0EC6, 0x0EC6}, {0x0EC8, 0x0ECD}, {0x0ED0, 0x0ED9},
{0x0EDC, 0x0EDF}, {0x0F00, 0x0F47}, {0x0F49, 0x0F6C}, {0x0F71, 0x0F97}, {0x0F99, 0x0FBC}, {0x0FBE, 0x0FCC},
{0x0FCE, 0x0FDA}, {0x1000, 0x10C5}, {0x10C7, 0x10C7}, {0x10CD, 0x10CD}, {0x10D0, 0x1248}, {0x124A, 0x124D},
{0x1250, 0x1256}, {0x1258, 0x1258}, {0x125A, 0x125D}, {0x1260, 0x1288}, {0x128A, 0x128D}, {0x1290, 0x12B0},
{0x12B2, 0x12B5}, {0x12B8, 0x12BE}, {0x12C0, 0x12C0}, {0x12C2, 0x12C5}, {0x12C8, 0x12D6}, {0x12D8, 0x1310},
{0x1312, 0x1315}, {0x1318, 0x135A}, {0x135D, 0x137C}, {0x1380, 0x1399}, {0x13A0, 0x13F5}, {0x13F8, 0x13FD},
{0x1400, 0x167F}, {0x1681, 0x169C}, {0x16A0, 0x16F8}, {0x1700, 0x1715}, {0x171F, 0x1736}, {0x1740, 0x1753},
{0x1760, 0x176C}, {0x176E, 0x1770}, {0x1772, 0x1773}, {0x1780, 0x17DD}, {0x17E0, 0x17E9}, {0x17F0, 0x17F9},
{0x1800, 0x180D}, {0x180F, 0x1819}, {0x1820, 0x1878}, {0x1880, 0x18AA}, {0x18B0, 0x18F5}, {0x1900, 0x191E},
{0x1920, 0x192B}, {0x1930, 0x193B}, {0x1940, 0x1940}, {0x1944, 0x196D}, {0x1970, 0x1974}, {0x1980, 0x19AB},
{0x19B0, 0x19C9}, {0x19D0, 0x19DA}, {0x19DE, 0x1A1B}, {0x1A1E, 0x1A5E}, {0x1A60, 0x1A7C}, {0x1A7F, 0x1A89},
{0x1A90, 0x1A99}, {0x1AA0, 0x1AAD}, {0x1AB0, 0x1ACE}, {0x1B00, 0x1B4C}, {0x1B50, 0x1B7E}, {0x1B80, 0x1BF3},
{0x1BFC, 0x1C37}, {0x1C3B, 0x1C49}, {0x1C4D, 0x1C88}, {0x1C90, 0x1CBA}, {0x1CBD, 0x1CC7}, {0x1CD0, 0x1CFA},
{0x1D00, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45}, {0x1F48, 0x1F4D}, {0x1F50, 0x1F57}, {0x1F59, 0x1F59},
{0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4}, {0x1FB6, 0x1FC4}, {0x1FC6, 0x1FD3},
{0x1FD6, 0x1FDB}, {0x1FDD, 0x1FEF}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFE}, {0x2010, 0x2027}, {0x2030, 0x205E},
{0x2070, 0x2071}, {0x2074, 0x208E}, {0x2090, 0x209C}, {0x20A0, 0x20C0}, {0x20D0, 0x20F0}, {0x2100, 0x218B},
{0x2190, 0x2426}, {0x2440, 0x244A}, {0x2460, 0x2B73}, {0x2B76, 0x2B95}, {0x2B97, 0x2CF3}, {0x2CF9, 0x2D25},
{0x2D27, 0x2D27}, {0x2D2D, 0x2D2D}, {0x2D30, 0x2D67}, {0x2D6F, 0x2D70}, {0x2D7F, 0x2D96}, {0x2DA0, 0x2DA6},
{0x2DA8, 0x2DAE}, {0x2DB0, 0x2DB6}, {0x2DB8, 0x2DBE}, {0x2DC0, 0x2DC6}, {0x2DC8, 0x2DCE}, {0x2DD0, 0x2DD6},
{0x2DD8, 0x2DDE}, {0x2DE0, 0x2E5D}, {0x2E80, 0x2E99}, {0x2E9B, 0x2EF3}, {0x2F00, 0x2FD5}, {0x2FF0, 0x2FFB},
{0x3001, 0x303F}, {0x3041, 0x3096}, {0x3099, 0x30FF}, {0x3105, 0x312F}, {0x3131, 0x318E}, {0x3190, 0x31E3},
{0x31F0, 0x321E}, {0x3220, 0xA48C}, {0xA490, 0xA4C6}, {0xA4D0, 0xA62B}, {0xA640, 0xA6F7}, {0xA700, 0xA7CA},
{0xA7D0, 0xA7D1}, {0xA7D3, 0xA7D3}, {0xA7D5, 0xA7D9}, {0xA7F2, 0xA82C}, {0xA830, 0xA839}, {0xA840, 0xA877},
{0xA880, 0xA8C5}, {0xA8CE, 0xA8D9}, {0xA8E0, 0xA953}, {0xA95F, 0xA97C}, {0xA980, 0xA9CD}, {0xA9CF, 0xA9D9},
{0xA9DE, 0xA9FE}, {0xAA00, 0xAA36}, {0xAA40, 0xAA4D}, {0xAA50, 0xAA59}, {0xAA5C, 0xAAC2}, {0xAADB, 0xAAF6},
{0xAB01, 0xAB06}, {0xAB09, 0xAB0E}, {0xAB11, 0xAB16}, {0xAB20, 0xAB26}, {0xAB28, 0xAB2E}, {0xAB30, 0xAB6B},
{0xAB70, 0xABED}, {0xABF0, 0xABF9}, {0xAC00, 0xD7A3}, {0xD7B0, 0xD7C6}, {0xD7CB, 0xD7FB}, {0xF900, 0xFA6D},
{0xFA70, 0xFAD9}, {0xFB00, 0xFB06}, {0xFB13, 0xFB17}, {0xFB1D, 0xFB36}, {0xFB38, 0xFB3C}, {0xFB3E, 0xFB3E},
{0xFB40, 0xFB41}, {0xFB43, 0xFB44}, {0xFB46, 0xFBC2}, {0xFBD3, 0xFD8F}, {0xFD92, 0xFDC7}, {0xFDCF, 0xFDCF},
{0xFDF0, 0xFE19}, {0xFE20, 0xFE52}, {0xFE54, 0xFE66}, {0xFE68, 0xFE6B}, {0xFE70, 0xFE74}, {0xFE76, 0xFEFC},
{0xFF01, 0xFFBE}, {0xFFC2, 0xFFC7}, {0xFFCA, 0xFFCF}, {0xFFD2, 0xFFD7}, {0xFFDA, 0xFFDC}, {0xFFE0, 0xFFE6},
{0xFFE8, 0xFFEE}, {0xFFFC, 0xFFFD}, {0x10000, 0x1000B}, {0x1000D, 0x10026}, {0x10028, 0x1003A}, {0x1003C, 0x1003D},
{0x1003F, 0x1004D}, {0x10050, 0x1005D}, {0x10080, 0x100FA}, {0x10100, 0x10102}, {0x10107, 0x10133}, {0x10137, 0x1018E},
{0x10190, 0x1019C}, {0x101A0, 0x101A0}, {0x101D0, 0x101FD}, {0x10280, 0x1029C}, {0x102A0, 0x102D0}, {0x102E0, 0x102FB},
{0x10300, 0x10323}, {0x1032D, 0x1034A}, {0x10350, 0x1037A}, {0x10380, 0x1039D}, {0x1039F, 0x103C3}, {0x103C8, 0x103D5},
{0x10400, 0x1049D}, {0x104A0, 0x104A9}, {0x104B0, 0x104D3}, {0x104D8, 0x104FB}, {0x10500, 0x10527}, {0x10530, 0x10563},
{0x1056F, 0x1057A}, {0x1057C, 0x1058A}, {0x1058C, 0x10592}, {0x10594, 0x10595}, {0x10597, 0x105A1}, {0x105A3, 0x105B1},
{0x105B3, 0x105B9}, {0x105BB, 0x105BC}, {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767}, {0x10780, 0x10785},
{0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x10800, 0x10805}, {0x10808, 0x10808}, {0x1080A, 0x10835}, {0x10837, 0x10838},
{0x1083C, 0x1083C}, {0x1083F, 0x10855}, {0x10857, 0x1089E}, {0x108A7, 0x108AF}, {0x108E0, 0x108F2}, {0x108F4, 0x108F5},
{0x108FB, 0x1091B}, {0x1091F, 0x10939}, {0x1093F, 0x1093F}, {0x10980, 0x109B7}, {0x109BC, 0x109CF}, {0x109D2, 0x10A03},
{0x10A05, 0x10A06}, {0x10A0C, 0x10A13}, {0x10A15, 0x10A17}, {0x10A19, 0x10A35}, {0x10A38, 0x10A3A}, {0x10A3F, 0x10A48},
{0x10A50, 0x10A58}, {0x10A60, 0x10A9F}, {0x10AC0, 0x10AE6}, {0x10AEB, 0x10AF6}, {0x10B00, 0x10B35}, {0x10B39, 0x10B55},
{0x10B58, 0x10B72}, {0x10B78, 0x10B91}, {0x10B99, 0x10B9C}, {0x10BA9, 0x10BAF}, {0x10C00, 0x10C48}, {0x10C80, 0x10CB2},
{0x10CC0, 0x10CF2}, {0x10CFA, 0x10D27}, {0x10D30, 0x10D39}, {0x10E60, 0x10E7E}, {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAD},
{0x10EB0, 0x10EB1}, {0x10F00, 0x10F27}, {0x10F30, 0x10F59}, {0x10F70, 0x10F89}, {0x10FB0, 0x10FCB}, {0x10FE0, 0x10FF6},
{0x11000, 0x1104D}, {0x11052, 0x11075}, {0x1107F, 0x110BC}, {0x110BE, 0x110C2}, {0x110D0, 0x110E8}, {0x110F0, 0x110F9},
{0x11100, 0x11134}, {0x11136, 0x11147}, {0x11150, 0x11176}, {0x11180, 0x111DF}, {0x111E1, 0x111F4}, {0x11200, 0x11211},
{0x11213, 0x1123E}, {0x11280, 0x11286}, {0x11288, 0x11288}, {0x1128A, 0x1128D}, {0x1128F, 0x1129D}, {0x1129F, 0x112A9},
{0x112B0, 0x112EA}, {0x112F0, 0x112F9}, {0x11300, 0x11303}, {0x11305, 0x1130C}, {0x1130F, 0x11310}, {0x11313, 0x11328},
{0x1132A, 0x11330}, {0x11332, 0x11333}, {0x11335, 0x11339}, {0x1133B, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134D},
{0x11350, 0x11350}, {0x11357, 0x11357}, {0x1135D, 0x11363}, {0x11366, 0x1136C}, {0x11370, 0x11374}, {0x11400, 0x1145B},
{0x1145D, 0x11461}, {0x11480, 0x114C7}, {0x114D0, 0x114D9}, {0x11580, 0x115B5}, {0x115B8, 0x115DD}, {0x11600, 0x11644},
{0x11650, 0x11659}, {0x11660, 0x1166C}, {0x11680, 0x116B9}, {0x116C0, 0x116C9}, {0x11700, 0x1171A}, {0x1171D, 0x1172B},
{0x11730, 0x11746}, {0x11800, 0x1183B}, {0x118A0, 0x118F2}, {0x118FF, 0x11906}, {0x11909, 0x11909}, {0x1190C, 0x11913},
{0x11915, 0x11916}, {0x11918, 0x11935}, {0x11937, 0x11938}, {0x1193B, 0x11946}, {0x11950, 0x11959}, {0x119A0, 0x119A7},
{0x119AA, 0x119D7}, {0x119DA, 0x119E4}, {0x11A00, 0x11A47}, {0x11A50, 0x11AA2}, {0x11AB0, 0x11AF8}, {0x11C00, 0x11C08},
{0x11C0A, 0x11C36}, {0x11C38, 0x11C45}, {0x11C50, 0x11C6C}, {0x11C70, 0x11C8F}, {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6},
{0x11D00, 0x11D06}, {0x11D08, 0x11D09}, {0x11D0B, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D47},
{0x11D50, 0x11D59}, {0x11D60, 0x11D65}, {0x11D67, 0x11D68}, {0x11D6A, 0x11D8E}, {0x11D90, 0x11D91}, {0x11D93, 0x11D98},
{0x11DA0, 0x11DA9}, {0x11EE0, 0x11EF8}, {0x11FB0, 0x11FB0}, {0x11FC0, 0x11FF1}, {0x11FFF, 0x12399}, {0x12400, 0x1246E},
{0x12470, 0x12474}, {0x12480, 0x12543}, {0x12F90, 0x12FF2}, {0x13000, 0x1342E}, {0x14400, 0x14646}, {0x16800, 0x16A38},
{0x16A40, 0x16A5E}, {0x16A60, 0x16A69}, {0x16A6E, 0x16ABE}, {0x16AC0, 0x16AC9}, {0x16AD0, 0x16AED}, {0x16AF0, 0x16AF5},
{0x16B00, 0x16B45}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16B63, 0x16B77}, {0x16B7D, 0x16B8F}, {0x16E40, 0x16E9A},
{0x16F00, 0x16F4A}, {0x16F4F, 0x16F87}, {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE4}, {0x16FF0, 0x16FF1}, {0x17000, 0x187F7},
{0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122},
{0x1B150, 0x1B152}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A}, {0x1BC70, 0x1BC7C}, {0x1BC80, 0x1BC88},
{0x1BC90, 0x1BC99}, {0x1BC9C, 0x1BC9F}, {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46}, {0x1CF50, 0x1CFC3}, {0x1D000, 0x1D0F5},
{0x1D100, 0x1D126}, {0x1D129, 0x1D172}, {0x1D17B, 0x1D1EA}, {0x1D200, 0x1D245}, {0x1D2E0, 0x1D2F3}, {0x1D300, 0x1D356},
{0x1D360, 0x1D378}, {0x1D400, 0x1D454}, {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2}, {0x1D4A5, 0x1D4A6},
{0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB}, {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A},
{0x1D50D, 0x1D514}, {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544}, {0x1D546, 0x1D546},
{0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D7CB}, {0x1D7CE, 0x1DA8B}, {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF},
{0x1DF00, 0x1DF1E}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A},
{0x1E100, 0x1E12C}, {0x1E130, 0x1E13D}, {0x1E140, 0x1E149}, {0x1E14E, 0x1E14F}, {0x1E290, 0x1E2AE}, {0x1E2C0, 0x1E2F9},
{0x1E2FF, 0x1E2FF}, {0x1E7E0, 0x1E7E6}, {0x1E7E8, 0x1E7EB}, {0x1E7ED, 0x1E7EE}, {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4},
{0x1E8C7, 0x1E8D6}, {0x1E900, 0x1E94B}, {0x1E950, 0x1E959}, {0x1E95E, 0x1E95F}, {0x1EC71, 0x1ECB4}, {0x1ED01, 0x1ED3D},
{0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22}, {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32},
{0x1EE34, 0x1EE37}, {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47}, {0x1EE49, 0x1EE49},
{0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52}, {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59},
{0x1EE5B, 0x1EE5B}, {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64}, {0x1EE67, 0x1EE6A},
{0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77}, {0x1EE79, 0x1EE7C}, {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B},
{0x1EEA1, 0x1EEA3}, {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB}, {0x1EEF0, 0x1EEF1}, {0x1F000, 0x1F02B}, {0x1F030, 0x1F093},
{0x1F0A0, 0x1F0AE}, {0x1F0B1, 0x1F0BF}, {0x1F0C1, 0x1F0CF}, {0x1F0D1, 0x1F0F5}, {0x1F100, 0x1F1AD}, {0x1F1E6, 0x1F202},
{0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F6D7}, {0x1F6DD, 0x1F6EC},
{0x1F6F0, 0x1F6FC}, {0x1F700, 0x1F773}, {0x1F780, 0x1F7D8}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F800, 0x1F80B},
{0x1F810, 0x1F847}, {0x1F850, 0x1F859}, {0x1F860, 0x1F887}, {0x1F890, 0x1F8AD}, {0x1F8B0, 0x1F8B1}, {0x1F900, 0x1FA53},
{0x1FA60, 0x1FA6D}, {0x1FA70, 0x1FA74}, {0x1FA78, 0x1FA7C}, {0x1FA80, 0x1FA86}, {0x1FA90, 0x1FAAC}, {0x1FAB0, 0x1FABA},
{0x1FAC0, 0x1FAC5}, {0x1FAD0, 0x1FAD9}, {0x1FAE0, 0x1FAE7}, {0x1FAF0, 0x1FAF6}, {0x1FB00, 0x1FB92}, {0x1FB94, 0x1FBCA},
{0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B738}, {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0},
{0x2F800, 0x2FA1D}, {0x30000, 0x3134A}, {0xE0100, 0xE01EF}, };
// clang-format on

// Simple case folding as runs: every code point lo, lo+stride, ... up to hi
// folds to itself plus delta. Code points not covered fold to themselves.
struct FoldRun {
  char32_t lo;
  char32_t hi;
  // Signed, because folding can move a code point down as well as up: U+0178 has delta -121 and
  // folds to U+00FF.
  int32_t delta;
  // 1 folds every code point of the run. 2 folds every second one, for blocks where upper and
  // lower case alternate: from 0x0100 with delta 1, U+0100 folds to U+0101 while U+0101 is skipped
  // and stays as it is.
  int32_t stride;
};

// clang-format off
constexpr FoldRun kFold[] = {
{0x0041, 0x005A, 32, 1}, {0x00B5, 0x00B5, 775, 1}, {0x00C0, 0x00D6, 32, 1}, {0x00D8, 0x00DE, 32, 1},
{0x0100, 0x012E, 1, 2}, {0x0132, 0x0136, 1, 2}, {0x0139, 0x0147, 1, 2}, {0x014A, 0x0176, 1, 2},
{0x0178, 0x0178, -121, 1}, {0x0179, 0x017D, 1, 2}, {0x017F, 0x017F, -268, 1}, {0x0181, 0x0181, 210, 1},
{0x0182, 0x0184, 1, 2}, {0x0186, 0x0186, 206, 1}, {0x0187, 0x0187, 1, 1}, {0x0189, 0x018A, 205, 1},
{0x018B, 0x018B, 1, 1}, {0x018E, 0x018E, 79, 1}, {0x018F, 0x018F, 202, 1}, {0x0190, 0x0190, 203, 1},
{0x0191, 0x0191, 1, 1}, {0x0193, 0x0193, 205, 1}, {0x0194, 0x0194, 207, 1}, {0x0196, 0x0196, 211, 1},
{0x0197, 0x0197, 209, 1}, {0x0198, 0x0198, 1, 1}, {0x019C, 0x019C, 211, 1}, {0x019D, 0x019D, 213, 1},
{0x019F, 0x019F, 214, 1}, {0x01A0, 0x01A4, 1, 2}, {0x01A6, 0x01A6, 218, 1}, {0x01A7, 0x01A7, 1, 1},
{0x01A9, 0x01A9, 218, 1}, {0x01AC, 0x01AC, 1, 1}, {0x01AE, 0x01AE, 218, 1}, {0x01AF, 0x01AF, 1, 1},
{0x01B1, 0x01B2, 217, 1}, {0x01B3, 0x01B5, 1, 2}, {0x01B7, 0x01B7, 219, 1}, {0x01B8, 0x01B8, 1, 1},
{0x01BC, 0x01BC, 1, 1}, {0x01C4, 0x01C4, 2, 1}, {0x01C5, 0x01C5, 1, 1}, {0x01C7, 0x01C7, 2, 1},
{0x01C8, 0x01C8, 1, 1}, {0x01CA, 0x01CA, 2, 1}, {0x01CB, 0x01DB, 1, 2}, {0x01DE, 0x01EE, 1, 2},
{0x01F1, 0x01F1, 2, 1}, {0x01F2, 0x01F4, 1, 2}, {0x01F6, 0x01F6, -97, 1}, {0x01F7, 0x01F7, -56, 1},
{0x01F8, 0x021E, 1, 2}, {0x0220, 0x0220, -130, 1}, {0x0222, 0x0232, 1, 2}, {0x023A, 0x023A, 10795, 1},
{0x023B, 0x023B, 1, 1}, {0x023D, 0x023D, -163, 1}, {0x023E, 0x023E, 10792, 1}, {0x0241, 0x0241, 1, 1},
{0x0243, 0x0243, -195, 1}, {0x0244, 0x0244, 69, 1}, {0x0245, 0x0245, 71, 1}, {0x0246, 0x024E, 1, 2},
{0x0345, 0x0345, 116, 1}, {0x0370, 0x0372, 1, 2}, {0x0376, 0x0376, 1, 1}, {0x037F, 0x037F, 116, 1},
{0x0386, 0x0386, 38, 1}, {0x0388, 0x038A, 37, 1}, {0x038C, 0x038C, 64, 1}, {0x038E, 0x038F, 63, 1},
{0x0391, 0x03A1, 32, 1}, {0x03A3, 0x03AB, 32, 1}, {0x03C2, 0x03C2, 1, 1}, {0x03CF, 0x03CF, 8, 1},
{0x03D0, 0x03D0, -30, 1}, {0x03D1, 0x03D1, -25, 1}, {0x03D5, 0x03D5, -15, 1}, {0x03D6, 0x03D6, -22, 1},
{0x03D8, 0x03EE, 1, 2}, {0x03F0, 0x03F0, -54, 1}, {0x03F1, 0x03F1, -48, 1}, {0x03F4, 0x03F4, -60, 1},
{0x03F5, 0x03F5, -64, 1}, {0x03F7, 0x03F7, 1, 1}, {0x03F9, 0x03F9, -7, 1}, {0x03FA, 0x03FA, 1, 1},
{0x03FD, 0x03FF, -130, 1}, {0x0400, 0x040F, 80, 1}, {0x0410, 0x042F, 32, 1}, {0x0460, 0x0480, 1, 2},
{0x048A, 0x04BE, 1, 2}, {0x04C0, 0x04C0, 15, 1}, {0x04C1, 0x04CD, 1, 2}, {0x04D0, 0x052E, 1, 2},
{0x0531, 0x0556, 48, 1}, {0x10A0, 0x10C5, 7264, 1}, {0x10C7, 0x10C7, 7264, 1}, {0x10CD, 0x10CD, 7264, 1},
{0x13F8, 0x13FD, -8, 1}, {0x1C80, 0x1C80, -6222, 1}, {0x1C81, 0x1C81, -6221, 1}, {0x1C82, 0x1C82, -6212, 1},
{0x1C83, 0x1C84, -6210, 1}, {0x1C85, 0x1C85, -6211, 1}, {0x1C86, 0x1C86, -6204, 1}, {0x1C87, 0x1C87, -6180, 1},
{0x1C88, 0x1C88, 35267, 1}, {0x1C90, 0x1CBA, -3008, 1}, {0x1CBD, 0x1CBF, -3008, 1}, {0x1E00, 0x1E94, 1, 2},
{0x1E9B, 0x1E9B, -58, 1}, {0x1E9E, 0x1E9E, -7615, 1}, {0x1EA0, 0x1EFE, 1, 2}, {0x1F08, 0x1F0F, -8, 1},
{0x1F18, 0x1F1D, -8, 1}, {0x1F28, 0x1F2F, -8, 1}, {0x1F38, 0x1F3F, -8, 1}, {0x1F48, 0x1F4D, -8, 1},
{0x1F59, 0x1F5F, -8, 2}, {0x1F68, 0x1F6F, -8, 1}, {0x1F88, 0x1F8F, -8, 1}, {0x1F98, 0x1F9F, -8, 1},
{0x1FA8, 0x1FAF, -8, 1}, {0x1FB8, 0x1FB9, -8, 1}, {0x1FBA, 0x1FBB, -74, 1}, {0x1FBC, 0x1FBC, -9, 1},
{0x1FBE, 0x1FBE, -7173, 1}, {0x1FC8, 0x1FCB, -86, 1}, {0x1FCC, 0x1FCC, -9, 1}, {0x1FD8, 0x1FD9, -8, 1},
{0x1FDA, 0x1FDB, -100, 1}, {0x1FE8, 0x1FE9, -8, 1}, {0x1FEA, 0x1FEB, -112, 1}, {0x1FEC, 0x1FEC, -7, 1},
{0x1FF8, 0x1FF9, -128, 1}, {0x1FFA, 0x1FFB, -126, 1}, {0x1FFC, 0x1FFC, -9, 1}, {0x2126, 0x2126, -7517, 1},
{0x212A, 0x212A, -8383, 1}, {0x212B, 0x212B, -8262, 1}, {0x2132, 0x2132, 28, 1}, {0x2160, 0x216F, 16, 1},
{0x2183, 0x2183, 1, 1}, {0x24B6, 0x24CF, 26, 1}, {0x2C00, 0x2C2F, 48, 1}, {0x2C60, 0x2C60, 1, 1},
{0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1}, {0x2C64, 0x2C64, -10727, 1}, {0x2C67, 0x2C6B, 1, 2},
{0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1}, {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1},
{0x2C72, 0x2C72, 1, 1}, {0x2C75, 0x2C75, 1, 1}, {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2},
{0x2CEB, 0x2CED, 1, 2}, {0x2CF2, 0x2CF2, 1, 1}, {0xA640, 0xA66C, 1, 2}, {0xA680, 0xA69A, 1, 2},
{0xA722, 0xA72E, 1, 2}, {0xA732, 0xA76E, 1, 2}, {0xA779, 0xA77B, 1, 2}, {0xA77D, 0xA77D, -35332, 1},
{0xA77E, 0xA786, 1, 2}, {0xA78B, 0xA78B, 1, 1}, {0xA78D, 0xA78D, -42280, 1}, {0xA790, 0xA792, 1, 2},
{0xA796, 0xA7A8, 1, 2}, {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1}, {0xA7AC, 0xA7AC, -42315, 1},
{0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1}, {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1},
{0xA7B2, 0xA7B2, -42261, 1}, {0xA7B3, 0xA7B3, 928, 1}, {0xA7B4, 0xA7C2, 1, 2}, {0xA7C4, 0xA7C4, -48, 1},
{0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2}, {0xA7D0, 0xA7D0, 1, 1},
{0xA7D6, 0xA7D8, 1, 2}, {0xA7F5, 0xA7F5, 1, 1}, {0xAB70, 0xABBF, -38864, 1}, {0xFF21, 0xFF3A, 32, 1},
{0x10400, 0x10427, 40, 1}, {0x104B0, 0x104D3, 40, 1}, {0x10570, 0x1057A, 39, 1}, {0x1057C, 0x1058A, 39, 1},
{0x1058C, 0x10592, 39, 1}, {0x10594, 0x10595, 39, 1}, {0x10C80, 0x10CB2, 64, 1}, {0x118A0, 0x118BF, 32, 1},
{0x16E40, 0x16E5F, 32, 1}, {0x1E900, 0x1E921, 34, 1}, };
// clang-format on

bool isPrint(char32_t r) {
  // ASCII is decided without the table, which starts above it. Space counts as printable; the
  // control characters and DEL (0x7f) do not.
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  // Finds the first range whose hi is not below r, the one range that can still hold r. For U+00AD
  // that is {0x00AE, 0x0377}; its lo lies above U+00AD, so the test below answers false.
  const auto* it = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                    [](const Range& range, char32_t v) { return range.hi < v; });
  // The end check comes first: a code point above the last range has no range to read lo from.
  return it != std::end(kPrintable) && it->lo <= r;
}

// Maps a code point to its simple case folding, one code point to one. Two runes match without
// regard to case when their folded values are equal, which is how equalFold uses it. The search
// relies on kFold being sorted by lo with runs that do not overlap.
char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  // upper_bound gives the first run that starts after r, so the run before it is the last one
  // starting at or before r, and the only candidate.
  const auto* it = std::upper_bound(std::begin(kFold), std::end(kFold), r,
                                    [](char32_t v, const FoldRun& run) { return v < run.lo; });
  // r lies below the first run, so there is no run to step back to.
  if (it == std::begin(kFold)) return r;
  --it;
  // r may fall in the gap after the run, or between two steps of its stride. In the run {0x0139,
  // 0x0147, 1, 2}, U+013A is one past lo, 1 % 2 is not 0, and it folds to itself. The subtraction
  // cannot wrap, since lo <= r holds here.
  if (r > it->hi || (r - it->lo) % static_cast<char32_t>(it->stride) != 0) return r;
  // The sum is done in signed arithmetic because delta may be negative: U+212A (8490) with -8383
  // gives 107, the letter k.
  return static_cast<char32_t>(static_cast<int32_t>(r) + it->delta);
}

// The white space that trimSpace removes. The largest code point accepted is U+3000, which takes
// three bytes in UTF-8; spaceSuffix relies on that bound, so adding a space above U+FFFF here
// means widening its search too.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A is a run of spaces of various widths; U+200B, just after it, is not
      // accepted.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// ---- UTF-8 ------------------------------------------------------------------

constexpr char32_t kReplacement = 0xFFFD;
// kReplacement encoded as UTF-8, ready for toValidUTF8 to append.
constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

// The result of reading one position of a text. Test valid rather than comparing cp with
// kReplacement: a U+FFFD that really stands in the text decodes to the same cp with valid true and
// len 3.
struct Rune {
  char32_t cp;  // kReplacement when not valid
  size_t len;   // the sequence, or the maximal invalid subpart (at least 1)
  bool valid;
};

// Decodes the well-formed sequence at s[i] (Unicode's table of well-formed
// byte sequences: no overlong forms, no surrogates, nothing above U+10FFFF).
// When the bytes are not well formed, len covers the longest prefix that could
// still have started one, so that the byte that broke it is read again.
Rune decodeAt(std::string_view s, size_t i) {
  // The caller must pass i < s.size(). The cast to unsigned matters: as a signed char, a byte from
  // 0x80 up would be negative and pass the ASCII test.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  // need is the number of continuation bytes still to come. lo and hi bound the next byte; the
  // usual range is 0x80 to 0xBF, and four lead bytes narrow it for the byte right after them.
  size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which
  // are overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    // After 0xE0 a second byte below 0xA0 would encode a value under 0x800, an overlong form.
    if (b0 == 0xE0) lo = 0xA0;
    // After 0xED a second byte above 0x9F would give U+D800 to U+DFFF, the surrogates.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    // After 0xF0 a second byte below 0x90 would encode a value under 0x10000, again overlong.
    if (b0 == 0xF0) lo = 0x90;
    // After 0xF4 a second byte above 0x8F would pass U+10FFFF.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte (0x80 to 0xBF), 0xC0, 0xC1, or 0xF5 and up: none of them can start
    // a sequence, so the byte is consumed alone.
    return {kReplacement, 1, false};
  }
  for (size_t k = 1; k <= need; ++k) {
    // The text ends inside the sequence. The k bytes read so far form one invalid part: E2 82 at
    // the end of a text gives len 2.
    if (i + k >= s.size()) return {kReplacement, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    // The offending byte is at offset k and is not counted in len, so the caller's next read
    // starts on it. In E2 41 the first read gives len 1 and the next one finds the letter A.
    if (b < lo || b > hi) return {kReplacement, k, false};
    // Each continuation byte adds its low six bits. E2 82 AC goes 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3Fu);
    // The narrowed bounds hold for the second byte alone; later bytes may use the full
    // continuation range.
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, need + 1, true};
}

// A rune as the quoting, folding and trimming rules read text: a byte that does
// not start a valid sequence is U+FFFD of width one.
Rune runeAt(std::string_view s, size_t i) {
  // decodeAt may report two or three bytes for a broken sequence. Cutting len to 1 makes the
  // caller visit each of them in turn, so that quote, for one, escapes them one by one.
  Rune r = decodeAt(s, i);
  if (!r.valid) r.len = 1;
  return r;
}

// Appends the encoding of cp in one to four bytes. It does not check cp: the caller must pass no
// surrogate and nothing above U+10FFFF. upperFirst ensures this by ignoring mappings outside those
// bounds.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes carry 5 + 6 bits. U+00B5 gives 0xC0 | 2 and 0x80 | 0x35, that is C2 B5.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Writes exactly `digits` lower-case hex digits, highest first and padded with zeros; higher bits
// of v would be dropped. With v 0x1f and 4 digits the shifts are 12, 8, 4, 0 and the text is 001f.
void appendHex(std::string& out, uint32_t v, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Length of a white-space rune that ends `s`, or 0. A multi-byte space starts
// with a lead byte, so a matching suffix is always a whole rune.
size_t spaceSuffix(std::string_view s) {
  // s must not be empty, since back() needs a last byte; trimSpace checks that before each call.
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return isSpaceRune(last) ? 1 : 0;
  // Tries the last two bytes, then the last three. One byte was settled above, and no accepted
  // space is longer than three.
  for (size_t len = 2; len <= 3 && len <= s.size(); ++len) {
    const Rune r = decodeAt(s, s.size() - len);
    // The length test makes sure that the rune ends exactly where s ends. For E3 80 80 (U+3000)
    // the two-byte try starts on a continuation byte and is invalid; the three-byte try matches
    // and returns 3.
    if (r.valid && r.len == len) return isSpaceRune(r.cp) ? len : 0;
  }
  return 0;
}

// ASCII digits alone, whatever the locale; it also takes any char value, including negative ones.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---- integers ---------------------------------------------------------------

enum class IntStatus { ok, syntax, range };

// On syntax, value is 0. On range it is the int64 limit on the side of the sign, which
// parseInt64Saturating hands on as its result.
struct ParsedInt {
  int64_t value;
  IntStatus status;
};

// Reads an optional sign and then decimal digits to the end of s; spaces, separators and an empty
// text are syntax errors. The magnitude is built as uint64 and compared with the signed limits at
// the end. A range error found during the loop returns at once, so the characters after it are not
// examined.
ParsedInt parseDecimal(std::string_view s) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (s.empty()) return {0, IntStatus::syntax};
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign with no digits after it.
  if (s.empty()) return {0, IntStatus::syntax};
  // Accumulate as unsigned; overflow is reported as soon as it happens.
  constexpr uint64_t kCutoff = std::numeric_limits<uint64_t>::max() / 10 + 1;
  uint64_t n = 0;
  for (char c : s) {
    if (!isDigit(c)) return {0, IntStatus::syntax};
    // kCutoff is the smallest n for which n * 10 no longer fits 64 bits, so this test must come
    // before the multiplication.
    if (n >= kCutoff) return {neg ? kMin : kMax, IntStatus::range};
    const uint64_t next = n * 10 + static_cast<uint64_t>(c - '0');
    // n * 10 fitted, but adding the digit wrapped round to a small number. With n at
    // 1844674407370955161, digits up to 5 fit and 6 wraps to 0.
    if (next < n * 10) return {neg ? kMin : kMax, IntStatus::range};
    n = next;
  }
  // 2^63, the magnitude of the smallest int64. A negative number may reach it and a positive one
  // must stay below it, which is why the two tests differ in >= and >.
  constexpr uint64_t kHalf = uint64_t{1} << 63;
  if (!neg && n >= kHalf) return {kMax, IntStatus::range};
  if (neg && n > kHalf) return {kMin, IntStatus::range};
  // The negation happens in unsigned arithmetic, where it is defined for 2^63 too: 0 - 2^63 is
  // 2^63 again, and the cast turns it into the smallest int64.
  return {neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n), IntStatus::ok};
}

// ---- durations --------------------------------------------------------------

struct Unit {
  // Matched as a whole, so the order of kUnits does not matter and "ms" is not mistaken for "m".
  std::string_view name;
  uint64_t ns;
};

// clang-format off
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};
// clang-format on

// The C.UTF-8 locale for upper-casing, made once for the process.
class Utf8Locale {
 public:
  // newlocale gives a null locale when C.UTF-8 is not available. That is kept rather than
  // reported; upperFirst checks for it and then leaves letters outside ASCII unchanged.
  Utf8Locale() : loc_(newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {}
  ~Utf8Locale() {
    // freelocale must not be given a null locale, so a failed newlocale is skipped here.
    if (loc_ != locale_t{}) freelocale(loc_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;
  locale_t get() const { return loc_; }

 private:
  locale_t loc_;
};

// The function-local static is created on the first call, and the language makes that safe when
// several threads call at once. The handle is owned by the static object, so callers must not free
// it.
locale_t utf8Locale() {
  static const Utf8Locale kLocale;
  return kLocale.get();
}

}  // namespace

// Puts s in double quotes and escapes what would not print: printable runes are copied, quotes and
// backslashes get a backslash, and the rest becomes a short or hexadecimal escape. The result is
// valid UTF-8 even when s is not, because invalid bytes are written as \x escapes. An empty text
// gives just the two quotes.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Rune r = runeAt(s, i);
    // Testing valid rather than cp keeps a real U+FFFD apart from a broken byte: the former is
    // printable and copied, the latter is written from its raw value, so 0xFF becomes \xff.
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t c = r.cp;
    if (c == '"' || c == '\\') {
      out += '\\';
      // The narrowing is exact, since c is one of two ASCII characters here.
      out += static_cast<char>(c);
    } else if (isPrint(c)) {
      // Copies the original bytes instead of encoding the rune again; r.len covers exactly that
      // rune.
      out.append(s.substr(i, r.len));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // The control characters without a short escape, and DEL, take two digits: 0x01 becomes
          // \x01. Runes from 0x80 up go to the longer forms below, so a \x escape above 7f always
          // stands for an invalid byte.
          if (c < ' ' || c == 0x7f) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
    i += r.len;
  }
  out += '"';
  return out;
}

// Reads an optional sign and then one or more groups of number and unit, adding them up in
// nanoseconds: "1h30m" gives 3600 s plus 1800 s. Units may come in any order and may repeat. The
// sum is kept unsigned, with a check before each step that could pass 2^63, and the sign is
// applied at the end. Errors quote the whole text as given, sign included.
Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration
  const auto invalidDuration = [&] { return invalid("time: invalid duration " + quote(orig)); };

  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; with the sign already removed, "-0" and "+0"
  // pass here as well.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalidDuration();

  uint64_t d = 0;
  while (!s.empty()) {
    // A group must begin with a digit or a point. This also refuses a second sign and white space.
    if (s[0] != '.' && !isDigit(s[0])) return invalidDuration();

    uint64_t v = 0;  // the whole part
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Keeps v * 10 from passing 2^63. The largest v let through is 922337203685477580; times ten
      // plus 9 that is just above 2^63, still far from wrapping, and the test after the addition
      // catches it.
      if (v > kLimit / 10) return invalidDuration();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalidDuration();
    }
    s.remove_prefix(i);
    // Remembers whether there were digits before the point. Either side may be empty, as in "1.s"
    // and ".5s", but not both.
    const bool pre = i > 0;

    // The fraction keeps as many digits as fit; later ones are dropped.
    uint64_t f = 0;
    // Ten to the power of the fraction digits kept, so that f / scale is the fraction: ".25" ends
    // with f 25 and scale 100.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool full = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Once a digit has been dropped, later ones must be dropped too, or they would land in the
        // wrong decimal place. The loop still walks over them so that the unit is found after
        // them.
        if (full) continue;
        if (f > (kLimit - 1) / 10) {
          full = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          full = true;
          continue;
        }
        // f and scale move together; a dropped digit changes neither.
        f = y;
        scale *= 10;
      }
      s.remove_prefix(j);
      post = j > 0;
    }
    // A point with no digit on either side.
    if (!pre && !post) return invalidDuration();

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    // The unit runs up to the next digit or point, so an empty one means that the text ended after
    // a number, as in "5", or that a second point followed, as in "1.2.3s".
    if (u == 0) return invalid("time: missing unit in duration " + quote(orig));
    const std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const auto* unit =
        std::find_if(std::begin(kUnits), std::end(kUnits), [&](const Unit& x) { return x.name == name; });
    if (unit == std::end(kUnits)) return invalid("time: unknown unit " + quote(name) + " in duration " + quote(orig));

    // Tested by division because the product itself could wrap. For hours the largest whole part
    // is 2^63 / 3'600'000'000'000, which is 2562047.
    if (v > kLimit / unit->ns) return invalidDuration();
    v *= unit->ns;
    // "1.5h" has v 3'600'000'000'000 by now, f 5 and scale 10, and gains 5 * 360'000'000'000,
    // giving 90 minutes. The cast cuts off what is below a nanosecond, so "1.5ns" is 1 ns.
    if (f > 0) {
      // Double precision is enough: the fraction adds less than one unit.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kLimit) return invalidDuration();
    }
    // Written as a subtraction so that the test itself cannot wrap; d stays at or below 2^63 after
    // each group.
    if (v > kLimit - d) return invalidDuration();
    d += v;
  }
  // A negative duration may have the full magnitude 2^63; the unsigned negation and the cast then
  // give the smallest int64. This must come before the next test, which refuses that magnitude for
  // positive values.
  if (neg) return std::chrono::nanoseconds{static_cast<int64_t>(0 - d)};
  if (d > kLimit - 1) return invalidDuration();
  return std::chrono::nanoseconds{static_cast<int64_t>(d)};
}

// Out-of-range numbers and malformed text both give nullopt; a caller that must tell them apart,
// or wants the nearest limit, uses parseInt64Saturating.
std::optional<int64_t> parseInt64(std::string_view s) {
  const ParsedInt p = parseDecimal(s);
  if (p.status != IntStatus::ok) return std::nullopt;
  return p.value;
}

// Out-of-range text gives the nearest int64 limit and still counts as ok; malformed text gives 0
// with *ok false. Since 0 is also a proper value, only ok tells the two apart. ok may be null.
int64_t parseInt64Saturating(std::string_view s, bool* ok) {
  const ParsedInt p = parseDecimal(s);
  if (ok != nullptr) *ok = p.status != IntStatus::syntax;
  return p.value;
}

// Returns a view into the caller's text, not a copy, so it lives as long as that text. The front
// is read rune by rune and the back through spaceSuffix. A text of white space alone is used up by
// the first loop, and the second then has nothing to do.
std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const Rune r = runeAt(s, start);
    // An invalid byte is not white space and ends the trimming, so it stays in the result.
    if (!r.valid || !isSpaceRune(r.cp)) break;
    start += r.len;
  }
  s.remove_prefix(start);
  while (!s.empty()) {
    const size_t len = spaceSuffix(s);
    if (len == 0) break;
    s.remove_suffix(len);
  }
  return s;
}

// Upper-cases the first rune and copies the rest byte for byte. A text that starts with an invalid
// sequence is returned unchanged, and later bytes are not checked. The mapping gives one code
// point for one, so a letter whose capital takes several letters is not expanded.
std::string upperFirst(std::string_view s) {
  if (s.empty()) return {};
  const Rune r = decodeAt(s, 0);
  if (!r.valid) return std::string(s);
  char32_t up = r.cp;
  if (up < 0x80) {
    if (up >= 'a' && up <= 'z') up -= 'a' - 'A';
  } else if (const locale_t loc = utf8Locale(); loc != locale_t{}) {
    // Uses the explicit locale, so the result does not depend on what the process has set with
    // setlocale.
    const auto mapped = static_cast<char32_t>(towupper_l(static_cast<wint_t>(r.cp), loc));
    // Takes the mapping only if appendUTF8 can encode it; otherwise the original rune stays.
    if (mapped <= 0x10FFFF && (mapped < 0xD800 || mapped > 0xDFFF)) up = mapped;
  }
  std::string out;
  // The capital may take more bytes than the letter it replaces, hence the spare room.
  out.reserve(s.size() + 3);
  appendUTF8(out, up);
  out.append(s.substr(r.len));
  return out;
}

// Puts one U+FFFD in place of each invalid part as decodeAt measures it, not one per byte: E2 82
// 41 becomes a single U+FFFD followed by A. Valid text, the common case, is copied whole after one
// scan.
std::string toValidUTF8(std::string_view s) {
  if (isValidUTF8(s)) return std::string(s);
  std::string out;
  // A starting guess, not a bound: a single bad byte turns into three, and the string grows if
  // there are many.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeAt(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.len));
    } else {
      out.append(kReplacementUTF8);
    }
    // decodeAt gives len of at least 1 for invalid input too, so the loop moves on each time.
    i += r.len;
  }
  return out;
}

// Returns s unchanged if it fits in limit bytes; otherwise a prefix of it followed by marker,
// together at most limit bytes. The cut does not split a valid character. Invalid bytes in s are
// kept as they are, so the result is valid UTF-8 only if s and marker are.
std::string clipUTF8(std::string_view s, size_t limit, std::string_view marker) {
  if (s.size() <= limit) return std::string(s);
  // A marker that does not fit is left out whole, which also keeps the subtraction below from
  // wrapping.
  if (marker.size() > limit) marker = {};
  size_t cut = limit - marker.size();
  // A valid character that starts at most three bytes before the cut and
  // reaches past it goes whole.
  for (size_t back = 1; back <= 3 && back <= cut; ++back) {
    // cut is below s.size() because s is longer than limit, so the position read is inside the
    // text. decodeAt sees all of s, beyond the cut as well, and so can tell a whole character from
    // a broken one.
    const Rune r = decodeAt(s, cut - back);
    // With the bytes 61 E2 82 AC, limit 3 and no marker, cut starts at 3. One back is a
    // continuation byte; two back is E2 with len 3, which reaches past the cut, so cut becomes 1
    // and the result is "a". A character that ends exactly at the cut has len equal to back and is
    // kept.
    if (r.valid && r.len > back) {
      cut -= back;
      break;
    }
  }
  std::string out;
  out.reserve(cut + marker.size());
  out.append(s.substr(0, cut));
  out.append(marker);
  return out;
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // A shortcut for ASCII, which needs no decoding. An empty text is valid.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decodeAt(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

// Compares two texts rune by rune under simple case folding. Sizes cannot be compared beforehand,
// since equal texts may differ in length: the one-byte k equals the three-byte Kelvin sign U+212A.
bool equalFold(std::string_view a, std::string_view b) {
  // ASCII first; the first non-ASCII byte starts a rune in both texts, since
  // everything before it was ASCII.
  size_t i = 0;
  for (; i < a.size() && i < b.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    // True if either byte is outside ASCII. The decision then passes to the loop below, since an
    // ASCII letter can match a non-ASCII rune.
    if ((x | y) >= 0x80) break;
    if (x == y) continue;
    // Puts the smaller byte in x. Upper case comes before lower case in ASCII, so one test covers
    // both orders of a pair such as a and A.
    if (y < x) std::swap(x, y);
    if (x >= 'A' && x <= 'Z' && y == x + ('a' - 'A')) continue;
    return false;
  }
  // From here on each text has its own position, because matching runes may have different widths.
  size_t j = i;
  while (i < a.size() && j < b.size()) {
    const Rune x = runeAt(a, i);
    const Rune y = runeAt(b, j);
    i += x.len;
    j += y.len;
    // Equal runes skip the two table searches. Invalid bytes read as U+FFFD one at a time, so any
    // two of them compare equal.
    if (x.cp != y.cp && foldRune(x.cp) != foldRune(y.cp)) return false;
  }
  // If one text ran out first, the other still has runes left and the two differ. This also
  // settles texts of different length that agreed all through the ASCII loop.
  return i == a.size() && j == b.size();
}

// Compares equally long texts without stopping at the first difference, so the time taken does not
// tell where they differ. Unequal lengths are answered at once, so the time can tell that the
// lengths differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile obliges the compiler to carry out each read and write of diff, which keeps it from
  // ending the loop early once a bit is set.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // The XOR is 0 only for equal bytes, and the OR keeps any bit once set, so diff is 0 at the
    // end only if all bytes matched.
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// Changes A to Z alone, whatever the locale. The bytes of a multi-byte UTF-8 character are all
// above 0x7F, so they pass through untouched and the length stays the same.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Unlike upperFirst this handles ASCII alone: a text that starts with any other character comes
// back unchanged.
std::string lowerFirst(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

// Splits "host:port" and removes the brackets round a host that holds colons itself: "[::1]:80"
// gives "::1" and "80". Neither part is checked further: both may be empty, as in ":80" or
// "host:", and the port need not be a number.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostPort) {
  auto fail = [hostPort](const char* why) { return invalid("address " + std::string(hostPort) + ": " + why); };
  std::string_view host, port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // Must come before the next test, which reads the character after the bracket.
    if (close + 1 == hostPort.size()) return fail("missing port in address");
    // Something other than a colon follows the bracket. The message depends on whether a colon
    // comes later: "[::1]80" lacks a port, "[::1]a:80" is reported as too many colons.
    if (hostPort[close + 1] != ':') {
      return fail(hostPort.find(':', close + 1) == std::string_view::npos ? "missing port in address"
                                                                          : "too many colons in address");
    }
    host = hostPort.substr(1, close - 1);
    // With "[::1]:" this starts at the very end of the text, which substr allows, and the port is
    // empty.
    port = hostPort.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return fail("too many colons in address");
  } else {
    // Splitting at the last colon leaves any other colon in the host, where the test below refuses
    // it: "::1:80" has to be written with brackets.
    const auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // Catches brackets that are out of place, such as a second '[' inside the host or a ']' in a
  // text that does not start with '['.
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

namespace {

// The inverse of kAlphabet in base64Encode. '=' gives -1 like any foreign character, so
// base64Decode must deal with padding before it calls this.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view in) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact size of the result: four characters for each group of three bytes, with a partial
  // group rounded up, so 1 to 3 bytes need 4 and 4 bytes need 8.
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t rest = std::min<size_t>(3, in.size() - i);
    unsigned group = 0;
    for (size_t j = 0; j < 3; ++j) {
      // Missing bytes of the last group count as zero. The cast keeps a byte above 0x7F from being
      // extended with its sign into the rest of group.
      group = (group << 8) | (j < rest ? static_cast<unsigned char>(in[i + j]) : 0u);
    }
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    // One input byte fills two characters and two bytes fill three; '=' takes the remaining
    // places. The single byte "M" (0x4D) makes group 0x4D0000, whose first two sextets are 19 and
    // 16, so the result is "TQ==".
    out.push_back(rest > 1 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back(rest > 2 ? kAlphabet[group & 63] : '=');
  }
  return out;
}

// Decodes the standard alphabet with its padding. Line breaks are dropped wherever they stand, as
// wrapped text has them; any other foreign character, spaces included, gives nullopt. An empty
// text decodes to an empty string, which is not the same as nullopt.
std::optional<std::string> base64Decode(std::string_view in) {
  std::string text;
  for (char c : in) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  // Checked after the line breaks are gone. Text without its padding fails here unless its length
  // happens to be a multiple of four.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    unsigned group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int v = 0;
      if (c == '=') {
        // Padding only at the end of the last group, at most two.
        if (!last || j < 2) return std::nullopt;
        ++pad;
      } else {
        // A character after '=' within the group, as in "TQ=A".
        if (pad > 0) return std::nullopt;
        v = base64Value(c);
        if (v < 0) return std::nullopt;
      }
      // Padding goes in as zero bits, so that the bytes stay in the same positions whatever pad
      // is.
      group = (group << 6) | static_cast<unsigned>(v);
    }
    out.push_back(static_cast<char>((group >> 16) & 0xff));
    // Each '=' takes one byte off the three: "TQ==" has pad 2 and yields one byte.
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

// Formats a Unix time in the fixed form that HTTP headers use: 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT".
std::string httpDate(int64_t unixSeconds) {
  // The C locale's names, whatever the process's locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Indexed by tm_mon, which counts from 0, as tm_wday does from Sunday.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, where gmtime would share one buffer between threads, and
  // it works in UTC, as the GMT in the text requires.
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string utcDate(int64_t unixSeconds) {
  using namespace std::chrono;
  // floor rounds towards the earlier day also for times before 1970: -1 gives 1969-12-31, where a
  // plain duration_cast would round towards zero and give 1970-01-01.
  const year_month_day date{floor<days>(sys_seconds(seconds(unixSeconds)))};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return text;
}

// Writes the time with the largest unit that is not zero and all smaller ones, without padding: 59
// gives "59s", 3600 gives "1h0m0s" and -90 gives "-1m30s". Hours are the largest unit, so a day is
// "24h0m0s".
std::string formatSeconds(int64_t seconds) {
  std::string sign;
  uint64_t s = static_cast<uint64_t>(seconds);
  if (seconds < 0) {
    sign = "-";
    // Negated as unsigned, which also works for the smallest int64, whose magnitude does not fit
    // the signed type.
    s = 0 - s;
  }
  // The operators apply from left to right: for 3725, s % 3600 is 125 and 125 / 60 gives 2
  // minutes, with 5 seconds left.
  const uint64_t h = s / 3600, m = s % 3600 / 60, sec = s % 60;
  if (h > 0) return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m > 0) return sign + std::to_string(m) + "m" + std::to_string(sec) + "s";
  return sign + std::to_string(sec) + "s";
}

}  // namespace platform
