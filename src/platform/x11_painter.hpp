/*
 * Draws rectangles and text straight into an X window, using a core graphics context for the
 * shapes and Xft for the text. The constructor opens the font and the graphics context, which is
 * enough for measuring text and drawing shapes, but text() stays silent until attach() has created
 * the Xft drawing surface. The display and window are borrowed, so both must outlive the Painter.
 */
#pragma once
// Drawing for the program's own small windows (dialogs, the text viewer).
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>

#include <string>

namespace gestrel::platform {

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    // The right and bottom edges are exclusive: with x = 10 and w = 5, the columns 10 to 14 are
    // inside and 15 is not. An empty box contains nothing.
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

// Fills, frames and anti-aliased UTF-8 text in one window, through Xft.
class Painter {
public:
    // `font` and `fallback` are fontconfig names ("DejaVu Sans:size=10").
    Painter(Display* dpy, Window win, const char* font = "DejaVu Sans:size=10",
            const char* fallback = "sans-serif:size=10")
        : _dpy(dpy), _win(win) {
        const int screen = DefaultScreen(dpy);
        _visual = DefaultVisual(dpy, screen);
        _colormap = DefaultColormap(dpy, screen);
        _font = XftFontOpenName(dpy, screen, font);
        if (!_font) _font = XftFontOpenName(dpy, screen, fallback);
        _gc = XCreateGC(dpy, win, 0, nullptr);
    }
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;
    ~Painter() {
        // The surface, font and graphics context are released through the display connection, so
        // this has to run before the connection is closed.
        if (_draw) XftDrawDestroy(_draw);
        if (_font) XftFontClose(_dpy, _font);
        XFreeGC(_dpy, _gc);
    }
    void attach() {
        if (!_draw) _draw = XftDrawCreate(_dpy, _win, _visual, _colormap);
    }
    int text_width(const std::string& s) const {
        // Without a font the width is estimated at 7 pixels per byte, so a caller can still lay
        // things out; an empty string gives 0.
        if (!_font || s.empty()) return static_cast<int>(s.size()) * 7;
        XGlyphInfo info;
        XftTextExtentsUtf8(_dpy, _font, reinterpret_cast<const FcChar8*>(s.data()), static_cast<int>(s.size()), &info);
        // xOff is the pen's advance, not the width of the ink, so leading and trailing spaces
        // count too.
        return info.xOff;
    }
    int line_height() const { return _font ? _font->ascent + _font->descent + 4 : 17; }
    int ascent() const { return _font ? _font->ascent : 12; }
    bool has_font() const { return _font != nullptr; }
    void fill(const Box& b, unsigned long rgb) {
        XSetForeground(_dpy, _gc, rgb);
        XFillRectangle(_dpy, _win, _gc, b.x, b.y, static_cast<unsigned>(b.w), static_cast<unsigned>(b.h));
    }
    void frame(const Box& b, unsigned long rgb) {
        XSetForeground(_dpy, _gc, rgb);
        // XDrawRectangle covers one pixel more than the width and height it is given, so 1 is
        // taken off to keep the frame inside the box.
        XDrawRectangle(_dpy, _win, _gc, b.x, b.y, static_cast<unsigned>(b.w - 1), static_cast<unsigned>(b.h - 1));
    }
    void text(int x, int baseline, const std::string& s, unsigned short r, unsigned short g, unsigned short b) {
        if (!_font || !_draw || s.empty()) return;
        // Multiplying by 257 spreads 8 bits evenly over 16: 255 becomes 65535 and 0x10 becomes
        // 0x1010.
        XRenderColor rc{static_cast<unsigned short>(r * 257), static_cast<unsigned short>(g * 257),
                        static_cast<unsigned short>(b * 257), 0xFFFF};
        XftColor color;
        XftColorAllocValue(_dpy, _visual, _colormap, &rc, &color);
        XftDrawStringUtf8(_draw, &color, _font, x, baseline, reinterpret_cast<const FcChar8*>(s.data()),
                          static_cast<int>(s.size()));
        XftColorFree(_dpy, _visual, _colormap, &color);
    }

private:
    Display* _dpy;
    Window _win;
    Visual* _visual;
    Colormap _colormap;
    XftFont* _font = nullptr;
    XftDraw* _draw = nullptr;
    GC _gc;
};

}  // namespace gestrel::platform
