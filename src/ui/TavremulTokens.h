/*
 * Defines fixed colours and type values as namespace-scope constants, with no state that changes
 * after initialisation. The colours are built from hex strings by `colorFromHex`, and each scale
 * runs from a near-white or pale step 50 to its darkest step, 950. The status colours repeat hex
 * strings instead of referring to a scale, so a changed step does not carry over to them.
 * `Typography` holds only family names and numbers; it loads no font. Being `inline`, each
 * constant is one object shared by the source files that include the header.
 */
#pragma once

// The catalogue of the product's visual identity: seven colour scales of eleven steps, four status
// colours, three type families and a ramp of type sizes. Views take their colours from `UI` and
// their type from the system font; the catalogue only holds these names and values.

#include <QColor>

#include "ui/UI.h"

namespace tavremul::ui::TavremulTokens {

namespace Color {
// Blue stays at FF up to step 500 while red and green fall; from 600 red is 00 and blue falls too:
// 48, 154, 255 becomes 0, 131, 231.
inline const QColor brand50 = colorFromHex("#F9FCFF");
inline const QColor brand100 = colorFromHex("#E6F2FF");
inline const QColor brand200 = colorFromHex("#C7E2FF");
inline const QColor brand300 = colorFromHex("#9FCDFF");
inline const QColor brand400 = colorFromHex("#6FB4FF");
inline const QColor brand500 = colorFromHex("#309AFF");
inline const QColor brand600 = colorFromHex("#0083E7");
inline const QColor brand700 = colorFromHex("#006BBE");
inline const QColor brand800 = colorFromHex("#005497");
inline const QColor brand900 = colorFromHex("#003D71");
inline const QColor brand950 = colorFromHex("#00274C");

// Red reaches 00 at step 600, so the later steps darken through green and blue alone, from 0, 129,
// 136 down to 0, 36, 38.
inline const QColor accent50 = colorFromHex("#E6F4F5");
inline const QColor accent100 = colorFromHex("#D1EBED");
inline const QColor accent200 = colorFromHex("#AFDCDF");
inline const QColor accent300 = colorFromHex("#86C9CD");
inline const QColor accent400 = colorFromHex("#5AB1B7");
inline const QColor accent500 = colorFromHex("#31999F");
inline const QColor accent600 = colorFromHex("#008188");
inline const QColor accent700 = colorFromHex("#00686E");
inline const QColor accent800 = colorFromHex("#005155");
inline const QColor accent900 = colorFromHex("#003A3E");
inline const QColor accent950 = colorFromHex("#002426");

inline const QColor highlight50 = colorFromHex("#FDEEE4");
inline const QColor highlight100 = colorFromHex("#FBDFCC");
inline const QColor highlight200 = colorFromHex("#F6C8A9");
inline const QColor highlight300 = colorFromHex("#ECAC7E");
inline const QColor highlight400 = colorFromHex("#DB8D52");
inline const QColor highlight500 = colorFromHex("#C4712B");
inline const QColor highlight600 = colorFromHex("#AB5900");
inline const QColor highlight700 = colorFromHex("#8B4700");
inline const QColor highlight800 = colorFromHex("#6C3600");
inline const QColor highlight900 = colorFromHex("#4F2600");
inline const QColor highlight950 = colorFromHex("#321600");

inline const QColor red50 = colorFromHex("#FFF4F2");
inline const QColor red100 = colorFromHex("#FFE4E0");
inline const QColor red200 = colorFromHex("#FFCAC4");
inline const QColor red300 = colorFromHex("#FFA89E");
inline const QColor red400 = colorFromHex("#FF7B70");
inline const QColor red500 = colorFromHex("#ED564D");
// `danger` holds this value as its own copy; change both together.
inline const QColor red600 = colorFromHex("#D33B36");
inline const QColor red700 = colorFromHex("#B32322");
inline const QColor red800 = colorFromHex("#910F13");
inline const QColor red900 = colorFromHex("#6E0208");
inline const QColor red950 = colorFromHex("#490003");

inline const QColor green50 = colorFromHex("#FAFFFB");
inline const QColor green100 = colorFromHex("#DFFCE3");
inline const QColor green200 = colorFromHex("#BFF0C8");
inline const QColor green300 = colorFromHex("#98E0A6");
inline const QColor green400 = colorFromHex("#6ECB84");
inline const QColor green500 = colorFromHex("#4AB568");
// `success` holds this value as its own copy.
inline const QColor green600 = colorFromHex("#2E9E52");
inline const QColor green700 = colorFromHex("#10833D");
inline const QColor green800 = colorFromHex("#00682D");
inline const QColor green900 = colorFromHex("#004D1F");
inline const QColor green950 = colorFromHex("#003312");

inline const QColor amber50 = colorFromHex("#FFFDFA");
inline const QColor amber100 = colorFromHex("#FFFDFA");
inline const QColor amber200 = colorFromHex("#FFEED2");
inline const QColor amber300 = colorFromHex("#FFD48D");
inline const QColor amber400 = colorFromHex("#F3BA51");
// `warning` holds this value as its own copy.
inline const QColor amber500 = colorFromHex("#DFA11A");
inline const QColor amber600 = colorFromHex("#C08900");
inline const QColor amber700 = colorFromHex("#9F7000");
inline const QColor amber800 = colorFromHex("#7E5800");
inline const QColor amber900 = colorFromHex("#5F4200");
inline const QColor amber950 = colorFromHex("#402B00");

inline const QColor blue50 = colorFromHex("#ECF4FF");
inline const QColor blue100 = colorFromHex("#D9E8FF");
inline const QColor blue200 = colorFromHex("#BCD7FF");
inline const QColor blue300 = colorFromHex("#95C0FF");
inline const QColor blue400 = colorFromHex("#67A4FF");
inline const QColor blue500 = colorFromHex("#4389EF");
// `info` holds this value as its own copy.
inline const QColor blue600 = colorFromHex("#2A71D6");
inline const QColor blue700 = colorFromHex("#155AB7");
inline const QColor blue800 = colorFromHex("#054495");
inline const QColor blue900 = colorFromHex("#003070");
inline const QColor blue950 = colorFromHex("#001D49");

// Status colours, each equal to one step of a scale.
inline const QColor danger = colorFromHex("#D33B36");
inline const QColor success = colorFromHex("#2E9E52");
// Matches step 500, where the other three status colours match step 600; amber600 would be the
// darker #C08900.
inline const QColor warning = colorFromHex("#DFA11A");
inline const QColor info = colorFromHex("#2A71D6");
}  // namespace Color

namespace Typography {
// Only names: Qt substitutes another font when a requested family is not available.
inline constexpr const char* wordmarkFamily = "Poppins";
inline constexpr const char* uiFamily = "Inter";
inline constexpr const char* monoFamily = "Menlo";
inline constexpr double display = 40;
inline constexpr double title1 = 33;
inline constexpr double title2 = 28;
inline constexpr double title3 = 23;
inline constexpr double headline = 19;
inline constexpr double body = 16;
inline constexpr double callout = 15;
inline constexpr double footnote = 13;
inline constexpr double caption = 12;
// Stands outside the descending order above: its 14 falls between `callout` and `footnote`.
inline constexpr double code = 14;
}  // namespace Typography

}  // namespace tavremul::ui::TavremulTokens
