#pragma once
// Named visual styles carried inside the program.

#include <QString>

namespace app {

// Applies the named style (for example "Charcoal Dark Slate") to the whole
// application: Qt's Fusion style with the style's palette and style sheet.
// Returns false, changing nothing, when the program carries no such style.
bool ApplyStyle(const QString& AName);

}  // namespace app
