/*
 * Draws the tray program's pictures in code as 32-bit ARGB pixel buffers. A Canvas holds one
 * Image. Each shape is a test of whether a point lies inside it: paint applies that test at four
 * points per pixel, and blend lays the shape's colour over the pixel. card and token draw their
 * shapes in order, so later shapes cover earlier ones. They end with take, which moves the image
 * out, so take is the last call on a canvas.
 */
#include "TrayImages.h"

#include <algorithm>
#include <cmath>

namespace TrayImages
{

namespace
{
typedef trevalk::platform::resources::Image Image;

/// Paints shapes over an image; each shape's edge is smoothed by sampling
/// every pixel four times.
class Canvas
{
public:
    Canvas(int width, int height, std::uint32_t background)
    {
        mImage.width = width;
        mImage.height = height;
        mImage.pixels.assign(static_cast<std::size_t>(width) * height, background);
    }

    /// A rectangle with corners of the radius, in pixel coordinates.
    void roundRect(double left, double top, double right, double bottom, double radius, std::uint32_t argb)
    {
        paint(argb,
              [=](double x, double y)
              {
                  // The nearest point of the rectangle shrunk by radius on every side. Inside that
                  // rectangle dx and dy are 0, so only the corners test the distance. A radius of
                  // 0 gives a plain rectangle.
                  const double cx = std::clamp(x, left + radius, right - radius);
                  const double cy = std::clamp(y, top + radius, bottom - radius);
                  const double dx = x - cx;
                  const double dy = y - cy;
                  return x >= left && x <= right && y >= top && y <= bottom &&
                         dx * dx + dy * dy <= radius * radius;
              });
    }

    void circle(double cx, double cy, double radius, std::uint32_t argb)
    {
        paint(argb, [=](double x, double y)
              { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius; });
    }

    /// A seven-segment digit in the box (left, top, width, height).
    void digit(int value, double left, double top, double width, double height, std::uint32_t argb)
    {
        // Segments a to g, as bits 0 to 6.
        static const int kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
        const int segments = kSegments[value % 10];
        // Stroke thickness of at least one pixel. The token's digits are 11 wide, so t is 2.2 and
        // the corner radius t / 3 is about 0.73.
        const double t = std::max(1.0, width / 5);
        const double mid = top + height / 2;
        const double right = left + width;
        const double bottom = top + height;
        const struct
        {
            double l, t, r, b;
        } boxes[7] = {
            {left, top, right, top + t},             // a
            {right - t, top, right, mid},            // b
            {right - t, mid, right, bottom},         // c
            {left, bottom - t, right, bottom},       // d
            {left, mid, left + t, bottom},           // e
            {left, top, left + t, mid},              // f
            {left, mid - t / 2, right, mid + t / 2}, // g
        };
        for (int s = 0; s < 7; ++s)
            if (segments & (1 << s))
                roundRect(boxes[s].l, boxes[s].t, boxes[s].r, boxes[s].b, t / 3, argb);
    }

    Image take() { return std::move(mImage); }

private:
    template <class Inside> void paint(std::uint32_t argb, Inside inside)
    {
        // These are the centres of the pixel's four quarters. The number of hits gives the
        // coverage, so a pixel with two samples inside a shape gets 2 / 4 = 0.5 of its colour.
        static const double kOffsets[4][2] = {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
        for (int y = 0; y < mImage.height; ++y)
        {
            for (int x = 0; x < mImage.width; ++x)
            {
                int hits = 0;
                for (const auto& offset : kOffsets)
                    hits += inside(x + offset[0], y + offset[1]) ? 1 : 0;
                if (hits != 0)
                    blend(mImage.pixels[static_cast<std::size_t>(y) * mImage.width + x], argb, hits / 4.0);
            }
        }
    }

    static void blend(std::uint32_t& pixel, std::uint32_t argb, double coverage)
    {
        // Source-over compositing of unpremultiplied colours: the shape's alpha is scaled by
        // coverage, and each channel is weighted by its layer's share of outAlpha. For the token's
        // shadow, 0x30 over opaque white at full coverage, alpha is about 0.188, outAlpha is 1,
        // and each channel becomes about 255 * 0.812 = 207.
        const double alpha = ((argb >> 24) & 0xFF) / 255.0 * coverage;
        const double below = ((pixel >> 24) & 0xFF) / 255.0;
        const double outAlpha = alpha + below * (1 - alpha);
        // Both layers are transparent, so there is nothing to show and no division by zero.
        if (outAlpha <= 0)
            return;
        std::uint32_t out = static_cast<std::uint32_t>(std::lround(outAlpha * 255)) << 24;
        // Shifts 0, 8 and 16 are the blue, green and red bytes.
        for (int shift = 0; shift <= 16; shift += 8)
        {
            const double top = (argb >> shift) & 0xFF;
            const double bottom = (pixel >> shift) & 0xFF;
            const double channel = (top * alpha + bottom * below * (1 - alpha)) / outAlpha;
            out |= static_cast<std::uint32_t>(std::lround(channel)) << shift;
        }
        pixel = out;
    }

    Image mImage;
};

const std::uint32_t kOutline = 0xFF2B3A55;
const std::uint32_t kCardWhite = 0xFFF7F9FC;
const std::uint32_t kChipGold = 0xFFD9A520;
const std::uint32_t kChipLine = 0xFF8C6A12;
} // namespace

Image card(int size, std::uint32_t mark)
{
    Canvas canvas(size, size, 0x00000000);
    const double s = size;
    // A card in the proportions of ID-1 (85.6 by 54 mm), centred a little high.
    const double left = s * 0.04;
    const double right = s * 0.96;
    // For size 256 the card spans 10.24 to 245.76, so it is about 148.6 high and its top is near
    // 33.2.
    const double height = (right - left) / 1.585;
    const double top = s * 0.42 - height / 2;
    const double bottom = top + height;
    // The outline is what the inset white rectangle leaves of the outer one. At size 16, line is 1
    // and the inner radius drops to its floor of 0.5.
    const double line = std::max(1.0, s / 24);
    canvas.roundRect(left, top, right, bottom, s * 0.08, kOutline);
    canvas.roundRect(left + line, top + line, right - line, bottom - line, std::max(0.5, s * 0.08 - line),
                     kCardWhite);
    // The contact chip.
    const double chipLeft = left + s * 0.13;
    const double chipTop = top + height * 0.3;
    const double chipWidth = s * 0.22;
    const double chipHeight = height * 0.38;
    canvas.roundRect(chipLeft, chipTop, chipLeft + chipWidth, chipTop + chipHeight, s * 0.03, kChipGold);
    if (size >= 32)
    {
        const double thin = std::max(1.0, s / 64);
        canvas.roundRect(chipLeft, chipTop + chipHeight / 2 - thin / 2, chipLeft + chipWidth,
                         chipTop + chipHeight / 2 + thin / 2, 0, kChipLine);
        canvas.roundRect(chipLeft + chipWidth / 2 - thin / 2, chipTop, chipLeft + chipWidth / 2 + thin / 2,
                         chipTop + chipHeight, 0, kChipLine);
    }
    // Two lines of embossed text.
    if (size >= 24)
    {
        canvas.roundRect(left + s * 0.13, top + height * 0.78, right - s * 0.3, top + height * 0.84, 0,
                         0xFF9AA5B8);
        canvas.roundRect(chipLeft + chipWidth + s * 0.08, chipTop, right - s * 0.1, chipTop + height * 0.08,
                         0, 0xFF9AA5B8);
    }
    // A mark of 0 equals kNoMark, so black cannot be a mark. The white disc remains as a ring
    // around the mark colour, whose alpha byte is set to opaque.
    if (mark != kNoMark)
    {
        const double radius = s * 0.24;
        const double cx = s - radius - s * 0.02;
        const double cy = s - radius - s * 0.02;
        canvas.circle(cx, cy, radius, 0xFFFFFFFF);
        canvas.circle(cx, cy, radius - std::max(1.0, s / 20), 0xFF000000 | mark);
    }
    return canvas.take();
}

Image token()
{
    Canvas canvas(256, 256, 0xFFFFFFFF);
    // Shadow, body, and the key ring's eyelet.
    canvas.roundRect(58, 22, 206, 246, 30, 0x30000000);
    canvas.circle(128, 28, 16, 0xFF39404D);
    canvas.circle(128, 28, 8, 0xFFFFFFFF);
    canvas.roundRect(52, 16, 200, 240, 30, 0xFF1F2633);
    canvas.roundRect(56, 20, 196, 236, 27, 0xFF2E3747);
    // The display with six digits.
    canvas.roundRect(68, 52, 184, 112, 8, 0xFF0E1A12);
    canvas.roundRect(72, 56, 180, 108, 6, 0xFF163A24);
    const int digits[6] = {4, 7, 1, 9, 0, 3};
    // At a pitch of 16.5, the six 11-wide digits span 79 to 172.5, inside the display's inner area
    // from 72 to 180.
    for (int i = 0; i < 6; ++i)
        canvas.digit(digits[i], 79 + i * 16.5, 67, 11, 30, 0xFF6CF59A);
    // The button and a status light.
    canvas.circle(126, 176, 30, 0xFF151A23);
    canvas.circle(126, 176, 26, 0xFF4A5568);
    canvas.circle(126, 176, 22, 0xFF5D6B82);
    canvas.circle(176, 218, 5, 0xFF2F80ED);
    return canvas.take();
}

} // namespace TrayImages
