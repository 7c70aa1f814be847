#pragma once
// The eye calibration's picture: the camera frame, scaled to 480 rows, with a 640 x 480 black
// instruction panel joined on its right. Properties: {"visible": bool, "lines": [[text, x, y, scale,
// [b, g, r]], ...]} (panel pixels, baseline left end; Hershey simplex, thickness 2). The panel is drawn
// again only when its lines change.
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "view/display_element.hpp"

namespace gestrel {

class EyeCalibrationElement : public DisplayElement {
public:
    static constexpr int kPanelWidth = 640;
    static constexpr int kPanelHeight = 480;

    void update(const Json& args) override;
    void update_display(cv::Mat& image) override;

private:
    struct Line {
        std::string text;
        int x;
        int y;
        double scale;
        cv::Scalar colour;
    };
    bool _visible = false;
    std::vector<Line> _lines;
    cv::Mat _panel;  // the lines drawn, none until shown with them
    int _panel_type = -1;
};

}  // namespace gestrel
