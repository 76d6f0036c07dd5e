// The windows as the end-to-end tests find them: their titles, and where
// their controls lie in a window's client area, in pixels (the windows'
// twips over 15).
#pragma once

#include <string>

namespace e2e {

inline const std::string kMainTitle = "Marvok -  Administration of Users ";
inline const std::string kAccountTitleStart = "General Info";
// The account window's title names its user.
inline std::string AccountTitle(const std::string& file) { return kAccountTitleStart + " - " + file; }
inline const std::string kCharacterTitle = "Modification of Character ";
inline const std::string kAboutTitle = "About";
inline const std::string kAttention = "Attention !";
inline const std::string kAlertTitle = "Alert. !";  // refusals to start but that of a missing Users folder
inline const std::string kSuccessTitle = "Success !";

// A rectangle of a window's client area.
struct Area {
    int x;
    int y;
    int width;
    int height;
};

// A point of a window's client area, or of the screen.
struct Spot {
    int x;
    int y;
};

// A point well inside a control.
constexpr Spot Inside(Area area) { return {area.x + area.width / 2, area.y + area.height / 2}; }

namespace places {

// The main window.
inline constexpr Area kCombo{96, 48, 153, 21};
inline constexpr Area kLoad{8, 80, 81, 25};
inline constexpr Area kFindField{96, 82, 153, 21};
inline constexpr Area kMainAbout{264, 72, 81, 17};
inline constexpr Area kMainExit{264, 88, 81, 17};
// The account window.
inline constexpr Area kLoginBox{64, 32, 153, 19};
inline constexpr Area kEmailBox{64, 80, 153, 19};
inline constexpr Area kAccountAbout{224, 248, 81, 17};
constexpr Area SlotButton(int slot) { return {56, 216 + 24 * (slot - 1), 121, 17}; }
constexpr Area SlotClear(int slot) { return {176, 216 + 24 * (slot - 1), 17, 17}; }
// The character window.
inline constexpr Area kNomeBox{80, 80, 121, 19};
inline constexpr Area kLevelBox{80, 104, 49, 19};
inline constexpr Area kExpBox{80, 128, 73, 19};
inline constexpr Area kGoldBox{80, 152, 81, 19};
inline constexpr Area kCharacterSave{8, 528, 89, 25};
inline constexpr Area kCharacterExit{328, 536, 81, 17};

}  // namespace places

// The pointer rests here between clicks, over no window (of a 1280x1024
// screen), so that no tooltip opens over a control the next click aims at.
inline constexpr Spot kPointerRest{1270, 1015};

}  // namespace e2e
