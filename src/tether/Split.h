#pragma once
// The one splitting rule of descriptors, connection lists, manager commands
// and profile command parameters: an empty text gives no pieces; every
// separator ends a piece, so empty pieces between separators (or before a
// leading one) count; what follows the last separator is a piece only when
// it is not empty, so a trailing separator adds no empty last piece.

#include <string>
#include <string_view>
#include <vector>

namespace tether {

// Each character of ASeparatorChars is a separator on its own.
std::vector<std::string> SplitText(std::string_view AText, std::string_view ASeparatorChars);

// ASeparator as a whole is the separator ("#**#", "#*#", "*_*"); an empty
// separator never matches.
std::vector<std::string> SplitBy(std::string_view AText, std::string_view ASeparator);

}  // namespace tether
