#pragma once

namespace platform::ui {

// A colour with components from 0 to 1 (sRGB) and an opacity from 0 (clear) to 1.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    static Color rgb255(int red, int green, int blue, double alpha = 1.0) {
        return Color{red / 255.0, green / 255.0, blue / 255.0, alpha};
    }
    static Color white(double alpha = 1.0) { return Color{1, 1, 1, alpha}; }
    static Color black(double alpha = 1.0) { return Color{0, 0, 0, alpha}; }
    static Color clear() { return Color{0, 0, 0, 0}; }
};

inline bool operator==(const Color& a, const Color& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
}
inline bool operator!=(const Color& a, const Color& b) { return !(a == b); }

}  // namespace platform::ui
