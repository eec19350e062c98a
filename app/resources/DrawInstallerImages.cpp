// Draws the installer's images (window gradients, view icons, the alert icon and the web-app
// link's globe) as PNG files into the folder given on the command line. Run at build time,
// so the images live in the source tree as code rather than as binary files.

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Components nominally run from 0 to 1, and colour is not premultiplied by alpha; Canvas::over and
// the PNG output both rely on that.
struct Rgba {
    double r, g, b, a;
};

// Takes 0xRRGGBB, so 0x3a4fd8 gives 58/255, 79/255 and 216/255. Bits above the lowest 24 are
// ignored; opacity comes only from `alpha`.
Rgba hex(unsigned rgb, double alpha = 1.0) {
    return Rgba{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, alpha};
}

Rgba mix(const Rgba& a, const Rgba& b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    return Rgba{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// A row-major grid of pixels that starts fully transparent. fill replaces pixels, paint blends
// onto what is there, so the order of paint calls decides what lies on top.
class Canvas {
public:
    Canvas(int width, int height) : mWidth(width), mHeight(height), mPixels(size_t(width) * height, Rgba{0, 0, 0, 0}) {}

    int width() const { return mWidth; }
    int height() const { return mHeight; }

    // Samples at pixel centres, hence the 0.5, and overwrites alpha as well as colour.
    void fill(const std::function<Rgba(double x, double y)>& colour) {
        for (int y = 0; y < mHeight; ++y)
            for (int x = 0; x < mWidth; ++x) mPixels[size_t(y) * mWidth + x] = colour(x + 0.5, y + 0.5);
    }

    // Paints where the signed distance (in pixels, negative inside) says, with one pixel of
    // anti-aliasing along the edge.
    void paint(const std::function<double(double x, double y)>& distance,
               const std::function<Rgba(double, double)>& colour) {
        for (int y = 0; y < mHeight; ++y)
            for (int x = 0; x < mWidth; ++x) {
                double px = x + 0.5;
                double py = y + 0.5;
                // An edge through the pixel's centre (distance 0) covers half of it; 0.5 or more
                // outside gives 0, 0.5 or more inside gives 1.
                double coverage = std::clamp(0.5 - distance(px, py), 0.0, 1.0);
                if (coverage <= 0) continue;
                Rgba source = colour(px, py);
                // Scales the shape's own opacity: a half-covered pixel of a 0.16 tint is blended
                // at 0.08.
                source.a *= coverage;
                over(mPixels[size_t(y) * mWidth + x], source);
            }
    }
    void paint(const std::function<double(double, double)>& distance, const Rgba& colour) {
        paint(distance, [colour](double, double) { return colour; });
    }

    // Encodes the canvas as an RGBA PNG. Compression comes before the file is opened, so a failure
    // there leaves an existing file at `path` untouched.
    bool save(const std::string& path) const {
        std::vector<unsigned char> raw;
        // Each row is one filter byte plus four bytes a pixel: 600 x 400 needs 400 * 2401 = 960400
        // bytes.
        raw.reserve(size_t(mHeight) * (mWidth * 4 + 1));
        for (int y = 0; y < mHeight; ++y) {
            raw.push_back(0);  // no filter
            for (int x = 0; x < mWidth; ++x) {
                const Rgba& p = mPixels[size_t(y) * mWidth + x];
                for (double c : {p.r, p.g, p.b, p.a})
                    raw.push_back(static_cast<unsigned char>(std::lround(std::clamp(c, 0.0, 1.0) * 255)));
            }
        }
        // packedSize goes in as the buffer's capacity, here zlib's worst case, and comes back as
        // the length really used, to which the buffer is then cut.
        uLongf packedSize = compressBound(raw.size());
        std::vector<unsigned char> packed(packedSize);
        if (compress2(packed.data(), &packedSize, raw.data(), raw.size(), 9) != Z_OK) return false;
        packed.resize(packedSize);

        std::vector<unsigned char> header;
        put32(header, uint32_t(mWidth));
        put32(header, uint32_t(mHeight));
        header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace

        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file) return false;
        static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        // The chunks must stand in this order; && stops at the first write that fails.
        bool ok = std::fwrite(kSignature, 1, 8, file) == 8 && chunk(file, "IHDR", header) &&
                  chunk(file, "IDAT", packed) && chunk(file, "IEND", {});
        // fclose comes first so that the file is closed after a failed write too, and its result
        // counts because buffered bytes may only reach the disk then.
        return std::fclose(file) == 0 && ok;
    }

private:
    static void over(Rgba& dst, const Rgba& src) {
        // Source-over for colours that are not premultiplied: white at 0.85 over a 0.16 tint gives
        // 0.85 + 0.16 * 0.15 = 0.874.
        double outA = src.a + dst.a * (1 - src.a);
        // Two transparent pixels would make the blend below divide zero by zero.
        if (outA <= 0) {
            dst = Rgba{0, 0, 0, 0};
            return;
        }
        auto blend = [&](double s, double d) { return (s * src.a + d * dst.a * (1 - src.a)) / outA; };
        dst = Rgba{blend(src.r, dst.r), blend(src.g, dst.g), blend(src.b, dst.b), outA};
    }

    // Most significant byte first, as PNG stores its integers: 600 becomes 0, 0, 2, 88.
    static void put32(std::vector<unsigned char>& out, uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
    }

    // Writes length, type, data and checksum. The length counts the data alone, so IEND, which has
    // none, is still 12 bytes long.
    static bool chunk(FILE* file, const char* type, const std::vector<unsigned char>& data) {
        std::vector<unsigned char> bytes;
        put32(bytes, uint32_t(data.size()));
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), data.begin(), data.end());
        // The checksum covers type and data but not the length, so the first four bytes are
        // skipped.
        uLong crc = crc32(0L, bytes.data() + 4, uInt(bytes.size() - 4));
        put32(bytes, uint32_t(crc));
        return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    }

    int mWidth;
    int mHeight;
    std::vector<Rgba> mPixels;
};

// Signed distances, negative inside.
double circle(double x, double y, double cx, double cy, double r) { return std::hypot(x - cx, y - cy) - r; }
// `width` is the whole stroke, centred on the radius: r 86 and width 5 paint from 83.5 to 88.5.
double ring(double x, double y, double cx, double cy, double r, double width) {
    return std::fabs(std::hypot(x - cx, y - cy) - r) - width / 2;
}
// A line with round caps that reach width / 2 beyond both ends. The ends must differ, or the
// projection divides by zero.
double segment(double x, double y, double ax, double ay, double bx, double by, double width) {
    double dx = bx - ax;
    double dy = by - ay;
    // Position of the nearest point along the line; the clamp keeps it between the ends, which is
    // what rounds the caps.
    double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(x - (ax + t * dx), y - (ay + t * dy)) - width / 2;
}
// fabs folds the box into one quadrant, then distance is measured to an inner box shrunk by
// `radius` and the radius taken off again. For 8..120 with radius 26, hx is 30: the middle of a
// side gives 26 - 26 = 0, the centre -30 - 26 = -56. The radius must not exceed half the shorter
// side.
double roundedBox(double x, double y, double x0, double y0, double x1, double y1, double radius) {
    double cx = (x0 + x1) / 2;
    double cy = (y0 + y1) / 2;
    double hx = (x1 - x0) / 2 - radius;
    double hy = (y1 - y0) / 2 - radius;
    double qx = std::fabs(x - cx) - hx;
    double qy = std::fabs(y - cy) - hy;
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
}
// An approximation: k is 1 on the ellipse, and scaling by the smaller radius makes the stroke
// exact across the short axis but thicker at the long one's ends. With radii 2.8 and 6.4, width
// 1.2 grows to about 2.7 there.
double ellipseRing(double x, double y, double cx, double cy, double rx, double ry, double width) {
    double k = std::hypot((x - cx) / rx, (y - cy) / ry);
    return std::fabs(k - 1) * std::min(rx, ry) - width / 2;
}

// A dark diagonal gradient with a soft light from the top, dark enough everywhere for
// white text.
Canvas gradient(unsigned from, unsigned to, unsigned glow) {
    // The colour function below repeats 600 and 400, so a new size must be changed there too.
    Canvas canvas(600, 400);
    Rgba a = hex(from);
    Rgba b = hex(to);
    Rgba light = hex(glow);
    canvas.fill([&](double x, double y) {
        // The weights add up to 1, so t runs from 0 at the top left corner to 1 at the bottom
        // right.
        double t = (x / 600.0) * 0.45 + (y / 400.0) * 0.55;
        Rgba base = mix(a, b, t);
        // The light's centre lies 60 pixels above the image. At the top middle d is 0.2 and the
        // strength 0.22 * 0.8 = 0.176; straight below, it fades out at y = 240.
        double d = std::hypot((x - 300) / 420.0, (y + 60) / 300.0);
        double strength = 0.22 * std::clamp(1 - d, 0.0, 1.0);
        return mix(base, Rgba{light.r, light.g, light.b, 1}, strength);
    });
    return canvas;
}

const Rgba kWhite = hex(0xffffff);

// The round badge every view icon sits on.
Canvas badge(const Rgba& tint) {
    // The ring's outer edge, 86 + 2.5 = 88.5 from the centre, stays inside the 96 available. Only
    // the tint's colour is used, since the disc sets its own opacity.
    Canvas canvas(192, 192);
    canvas.paint([](double x, double y) { return circle(x, y, 96, 96, 86); }, Rgba{tint.r, tint.g, tint.b, 0.16});
    canvas.paint([](double x, double y) { return ring(x, y, 96, 96, 86, 5); }, Rgba{1, 1, 1, 0.85});
    return canvas;
}

Canvas downloadingIcon() {
    Canvas canvas = badge(kWhite);
    canvas.paint([](double x, double y) { return segment(x, y, 96, 50, 96, 118, 12); }, kWhite);
    // The smaller of two distances is the union of both shapes; painting them in one go blends the
    // pixels they share at the tip only once.
    canvas.paint(
        [](double x, double y) {
            return std::min(segment(x, y, 96, 122, 68, 94, 12), segment(x, y, 96, 122, 124, 94, 12));
        },
        kWhite);
    canvas.paint([](double x, double y) { return segment(x, y, 62, 144, 130, 144, 10); }, kWhite);
    return canvas;
}

// fabs of the box's distance, less 4.5, turns the filled box into an outline 9 pixels wide, the
// width of the lid and tape strokes.
Canvas installingIcon() {
    Canvas canvas = badge(kWhite);
    // A parcel: its outline, the lid's edge and the tape across it.
    canvas.paint([](double x, double y) { return std::fabs(roundedBox(x, y, 58, 62, 134, 138, 10)) - 4.5; }, kWhite);
    canvas.paint([](double x, double y) { return segment(x, y, 58, 88, 134, 88, 9); }, kWhite);
    canvas.paint([](double x, double y) { return segment(x, y, 96, 62, 96, 88, 9); }, kWhite);
    canvas.paint([](double x, double y) { return segment(x, y, 80, 112, 112, 112, 8); }, Rgba{1, 1, 1, 0.75});
    return canvas;
}

// The two strokes share the point (86, 124) and one width, so their round caps form a smooth
// corner.
Canvas successIcon() {
    Canvas canvas = badge(hex(0x9cf2c4));
    canvas.paint(
        [](double x, double y) {
            return std::min(segment(x, y, 62, 100, 86, 124, 14), segment(x, y, 86, 124, 134, 74, 14));
        },
        kWhite);
    return canvas;
}

// The bar's cap ends at 108 + 7.5 = 115.5 and the dot begins at 136 - 9.5 = 126.5, leaving 11
// pixels between them.
Canvas errorIcon() {
    Canvas canvas = badge(hex(0xffb3b3));
    canvas.paint([](double x, double y) { return segment(x, y, 96, 56, 96, 108, 15); }, kWhite);
    canvas.paint([](double x, double y) { return circle(x, y, 96, 136, 9.5); }, kWhite);
    return canvas;
}

// The alert's icon: the app's tile with a small closing badge.
Canvas closeIcon() {
    // Drawn without badge(). The tile spans 8 to 120, which is where the gradient's offset 8 and
    // height 112 come from.
    Canvas canvas(128, 128);
    Rgba top = hex(0x3a4fd8);
    Rgba bottom = hex(0x6a2bb8);
    canvas.paint([](double x, double y) { return roundedBox(x, y, 8, 8, 120, 120, 26); },
                 [&](double, double y) { return mix(top, bottom, (y - 8) / 112); });
    canvas.paint(
        [](double x, double y) {
            return std::min({segment(x, y, 44, 36, 44, 92, 13), segment(x, y, 84, 36, 84, 92, 13),
                             segment(x, y, 44, 64, 84, 64, 11)});
        },
        kWhite);
    // Must come before the red disc: the 3.5 pixels by which it is larger remain as a white rim.
    canvas.paint([](double x, double y) { return circle(x, y, 102, 102, 21); }, kWhite);
    canvas.paint([](double x, double y) { return circle(x, y, 102, 102, 17.5); }, hex(0xe0384b));
    canvas.paint(
        [](double x, double y) {
            return std::min(segment(x, y, 95, 95, 109, 109, 5), segment(x, y, 109, 95, 95, 109, 5));
        },
        kWhite);
    return canvas;
}

// A globe in the link's own colour.
Canvas webAppIcon() {
    // At this size strokes are little more than a pixel wide, so the edges depend heavily on
    // paint's anti-aliasing.
    Canvas canvas(16, 16);
    Rgba blue = Rgba{100 / 255.0, 180 / 255.0, 250 / 255.0, 1};
    canvas.paint([](double x, double y) { return ring(x, y, 8, 8, 6.4, 1.4); }, blue);
    canvas.paint([](double x, double y) { return ellipseRing(x, y, 8, 8, 2.8, 6.4, 1.2); }, blue);
    canvas.paint(
        [](double x, double y) {
            // The larger of two distances is the intersection, which cuts the three horizontal
            // lines off at the globe's outline; they are drawn longer than it is wide.
            double inside = circle(x, y, 8, 8, 6.4);
            return std::max(std::min(segment(x, y, 1, 8, 15, 8, 1.2),
                                     std::min(segment(x, y, 2, 5, 14, 5, 1.0), segment(x, y, 2, 11, 14, 11, 1.0))),
                            inside);
        },
        blue);
    return canvas;
}

}  // namespace

// Exits with 2 on wrong usage, 1 when an image cannot be saved and 0 once all are written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    // The folder must exist already, as opening a file for writing creates no directories.
    std::string folder = argv[1];
    struct Output {
        const char* name;
        std::function<Canvas()> draw;
    };
    // Each name becomes the PNG's file name, so whatever loads an image must use the same one.
    const Output outputs[] = {
        {"gradient-downloading", [] { return gradient(0x16225c, 0x3b1a6e, 0x5f7cff); }},
        {"gradient-installing", [] { return gradient(0x2a1660, 0x0d4470, 0x8a6cff); }},
        {"gradient-opening", [] { return gradient(0x0b3f4f, 0x145c3c, 0x4fe0b0); }},
        {"gradient-error", [] { return gradient(0x3d0f2e, 0x6b1a26, 0xff6a6a); }},
        {"01-downloading", downloadingIcon},
        {"02-installing", installingIcon},
        {"03-success", successIcon},
        {"04-error", errorIcon},
        {"05-close", closeIcon},
        {"webapp", webAppIcon},
    };
    // Draws and saves one image at a time and stops at the first failure; images written before it
    // stay in the folder.
    for (const auto& output : outputs) {
        std::string path = folder + "/" + output.name + ".png";
        if (!output.draw().save(path)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
