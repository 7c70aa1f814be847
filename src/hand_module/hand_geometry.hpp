#pragma once
// The geometry of the hand tracking graph: palm anchors and decoding, weighted non-max suppression,
// regions of interest from palm detections and from landmarks, crops into model tensors and the
// projection of landmarks back into the image. Pure functions on plain values; float maths as the
// models produce float.
#include <array>
#include <cstddef>
#include <opencv2/core.hpp>
#include <vector>

namespace gestrel::hand {

struct Point2 {
    float x = 0.f;
    float y = 0.f;
};

struct Landmark {
    float x = 0.f;
    float y = 0.f;
    float z = 0.f;
};

inline constexpr std::size_t kNumLandmarks = 21;
using Landmarks = std::array<Landmark, kNumLandmarks>;

// A rotated rectangle in normalised image coordinates; rotation in radians, clockwise on screen.
struct NormalizedRect {
    float x_center = 0.f;
    float y_center = 0.f;
    float width = 0.f;
    float height = 0.f;
    float rotation = 0.f;
};

// A palm detection, relative to the image it was decoded for (letterboxed tensor or frame).
struct PalmDetection {
    float score = 0.f;
    float xmin = 0.f;
    float ymin = 0.f;
    float width = 0.f;
    float height = 0.f;
    std::array<Point2, 7> keypoints{};
};

// Letterbox padding as fractions of the tensor: left, top, right, bottom.
struct Padding {
    float left = 0.f;
    float top = 0.f;
    float right = 0.f;
    float bottom = 0.f;
};

inline constexpr int kPalmInputSize = 192;
inline constexpr int kLandmarkInputSize = 224;
inline constexpr std::size_t kNumPalmAnchors = 2016;
inline constexpr int kPalmCoords = 18;

// Wraps an angle into [-pi, pi).
float normalize_radians(float angle);
// Rotation that makes the pixel-space direction p0 -> p1 point up (target 90 degrees).
float rotation_from_points(Point2 p0, Point2 p1, int image_width, int image_height);

// Anchor centres of a square SSD detector with fixed-size anchors: layers sharing a stride share one
// grid, each layer adds two anchors per cell; order stride group, row, column, anchor.
std::vector<Point2> ssd_anchors(int input_size, const std::vector<int>& strides);

// Anchor centres of the palm detector, in model output order (2016 entries).
const std::vector<Point2>& palm_anchors();

// Decodes raw regressors (num_anchors x (4 + 2 * num_keypoints), x-first) and logits of a detector with
// a square input into detections whose score is at least `min_score`, relative to the tensor. At most
// seven keypoints are read; the others stay zero.
std::vector<PalmDetection> decode_detections(const float* boxes, const float* logits,
                                             const std::vector<Point2>& anchors, float min_score, int input_size,
                                             int num_keypoints);

// Decodes raw regressors (num_anchors x 18) and logits (num_anchors) into detections whose score is
// at least `min_score`, relative to the 192x192 tensor.
std::vector<PalmDetection> decode_palm_detections(const float* boxes, const float* logits,
                                                  const std::vector<Point2>& anchors, float min_score);

// Intersection over union of two axis-aligned boxes.
float box_iou(const PalmDetection& a, const PalmDetection& b);

// Weighted non-max suppression with IoU threshold 0.3; output in descending score order.
std::vector<PalmDetection> weighted_nms(std::vector<PalmDetection> detections, float iou_threshold = 0.3f);

// Letterbox padding of a whole w x h image fitted into a square tensor, centred.
Padding letterbox_padding(int image_width, int image_height);
void remove_letterbox(PalmDetection& detection, const Padding& padding);

// Shift (in the rect's rotated frame), square-long and scale, in this order.
NormalizedRect transform_rect(NormalizedRect rect, int image_width, int image_height, float scale, float shift_x,
                              float shift_y);

// Hand region of interest from a palm detection in image-relative coordinates.
NormalizedRect palm_detection_to_roi(const PalmDetection& detection, int image_width, int image_height);

// Tracking region for the next frame from the current frame's landmarks.
NormalizedRect landmarks_to_roi(const Landmarks& landmarks, int image_width, int image_height);

// Whether a region made from model output can be cropped: every field finite, the centre within one
// image size of the image, the sides above zero and at most four image sizes. A damaged model gives
// anything (NaN, 1e30); such a region is dropped before it scales a crop.
bool usable_rect(const NormalizedRect& rect);
// Whether landmarks from model output are finite and within four image sizes of the image.
bool usable_landmarks(const Landmarks& landmarks);
// Whether a palm detection is finite throughout, with a box that usable_rect would take.
bool usable_detection(const PalmDetection& detection);

// Axis-aligned IoU of two rects (rotation ignored).
float rect_iou(const NormalizedRect& a, const NormalizedRect& b);

// Merges detector rects and previous-frame rects: a later element replaces earlier ones that it
// overlaps with IoU above the threshold. Detector rects first, previous rects after. At most
// `max_regions` are kept: previous rects before detector rects, earlier detector rects before later.
std::vector<NormalizedRect> associate_rects(const std::vector<NormalizedRect>& detected,
                                            const std::vector<NormalizedRect>& previous,
                                            std::size_t max_regions = static_cast<std::size_t>(-1),
                                            float min_similarity = 0.5f);

// The same merge, telling where each kept rect came from. Which previous rects are kept does not
// depend on the detector rects (a detector rect never replaces a previous one, and at most
// `max_regions` previous rects are ever carried), so their landmarks can be computed while the
// detector still runs.
struct AssociatedRect {
    NormalizedRect rect;
    int previous = -1;  // index in `previous`, or -1 for a detector rect
};
std::vector<AssociatedRect> associate_regions(const std::vector<NormalizedRect>& detected,
                                              const std::vector<NormalizedRect>& previous,
                                              std::size_t max_regions = static_cast<std::size_t>(-1),
                                              float min_similarity = 0.5f);

// Affine map from tensor position (u, v) to image position for a rect over a w x h image into a tensor
// of tensor_w x tensor_h, with the rect enlarged to the tensor's aspect ratio; `padding` receives the
// letterbox fractions. Positions are continuous: pixel i spans [i, i + 1) in tensor and image alike.
cv::Matx23d crop_matrix(const NormalizedRect& rect, int image_width, int image_height, int tensor_width,
                        int tensor_height, Padding* padding = nullptr);

// Samples the rect of an 8-bit RGB image into a float tensor (tensor_h x tensor_w x 3, values v/255),
// bilinear at pixel centres, with zero or replicated border. `scratch` is reused between calls.
void crop_to_tensor(const cv::Mat& rgb, const NormalizedRect& rect, int tensor_width, int tensor_height,
                    bool replicate_border, float* tensor, cv::Mat& scratch, Padding* padding = nullptr);

// Channel order of an 8-bit colour image.
enum class ChannelOrder { rgb, bgr };

// crop_to_tensor in one pass, with no intermediate image: reads an 8-bit 3-channel image in either
// channel order and writes the RGB float tensor (values v * scale + offset) directly. The values are
// bit for bit those of crop_to_tensor (OpenCV's fixed-point bilinear warp, then the conversion to
// float), so the models see the same input. Throws ValueError for an image of another type.
void sample_to_tensor(const cv::Mat& image, ChannelOrder order, const NormalizedRect& rect, int tensor_width,
                      int tensor_height, bool replicate_border, float* tensor, Padding* padding = nullptr,
                      double scale = 1.0 / 255.0, double offset = 0.0);

// The same sampling through an affine map given outright: tensor pixel (u, v) takes the image's value
// at m * (u, v, 1), pixel centres on integers; bit for bit cv::warpAffine (INTER_LINEAR |
// WARP_INVERSE_MAP) followed by the conversion to float. Throws ValueError as sample_to_tensor.
void sample_warp_to_tensor(const cv::Mat& image, ChannelOrder order, const cv::Matx23d& m, int tensor_width,
                           int tensor_height, bool replicate_border, float* tensor, double scale = 1.0 / 255.0,
                           double offset = 0.0);

// Landmark model output (21 x 3 in crop pixels) to normalised image coordinates.
Landmarks project_landmarks(const float* raw, const NormalizedRect& roi, int input_size = kLandmarkInputSize);

}  // namespace gestrel::hand
