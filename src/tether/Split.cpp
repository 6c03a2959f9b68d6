#include "tether/Split.h"

#include <utility>

namespace tether {
namespace {

// Cuts AText at every separator that AFindNext locates; AFindNext returns
// the separator's position and length, or npos when there is none left.
template <typename FindNext>
std::vector<std::string> SplitWith(std::string_view AText, FindNext AFindNext) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < AText.size()) {
    const auto [at, length] = AFindNext(AText, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(AText.substr(start));
      break;
    }
    pieces.emplace_back(AText.substr(start, at - start));
    start = at + length;
  }
  return pieces;
}

}  // namespace

std::vector<std::string> SplitText(std::string_view AText, std::string_view ASeparatorChars) {
  return SplitWith(AText, [ASeparatorChars](std::string_view AWhole, std::size_t AFrom) {
    return std::pair{AWhole.find_first_of(ASeparatorChars, AFrom), std::size_t{1}};
  });
}

std::vector<std::string> SplitBy(std::string_view AText, std::string_view ASeparator) {
  return SplitWith(AText, [ASeparator](std::string_view AWhole, std::size_t AFrom) {
    const std::size_t at = ASeparator.empty() ? std::string_view::npos : AWhole.find(ASeparator, AFrom);
    return std::pair{at, ASeparator.size()};
  });
}

}  // namespace tether
