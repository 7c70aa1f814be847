/*
 * Turns the raw numbers of a palm detector and a landmark model into image regions and points, and
 * cuts the pixels of a region into a float tensor. On the detector side, decoded boxes are
 * relative to the padded square tensor, so remove_letterbox has to run before
 * palm_detection_to_roi, which expects fractions of the image. On the tracking side,
 * project_landmarks gives points from which landmarks_to_roi builds the next region, and
 * associate_regions joins both sources. Both region builders end in transform_rect, and both
 * croppers take their affine map from crop_matrix. The only state kept between calls is the palm
 * anchor table and a per-thread row buffer in sample_warp_to_tensor.
 */
#include "hand_module/hand_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <opencv2/imgproc.hpp>

#include "config/errors.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gestrel::hand {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Landmarks that span the palm: wrist, thumb CMC to IP, and the MCP and PIP joints of the fingers.
constexpr std::array<int, 12> kPalmSubset{0, 1, 2, 3, 5, 6, 9, 10, 13, 14, 17, 18};

// The clamp bounds the exponent without changing the result in any way that matters: at -100 the
// score is already 0 in float, at +100 it is 1. NaN passes through the clamp and comes out as NaN,
// which decode_detections then drops.
float sigmoid(float logit) {
    const float clipped = std::clamp(logit, -100.f, 100.f);
    return 1.f / (1.f + std::exp(-clipped));
}

}  // namespace

// Subtracts the number of whole turns counted from -pi. For 3 pi / 2 the floor is floor(2.5 pi / 2
// pi) = 1, so one turn comes off and the result is -pi / 2.
float normalize_radians(float angle) { return angle - 2.f * kPi * std::floor((angle + kPi) / (2.f * kPi)); }

// The points are scaled to pixels first because equal steps in normalised x and y differ in length
// unless the image is square, which would skew the angle. Image y grows downwards, hence the minus
// sign in atan2. With p1 straight above p0, atan2 gives pi / 2 and the rotation is 0; with p1 to
// the right it gives 0 and the rotation is pi / 2. Coincident points also give pi / 2.
float rotation_from_points(Point2 p0, Point2 p1, int image_width, int image_height) {
    const float x0 = p0.x * static_cast<float>(image_width);
    const float y0 = p0.y * static_cast<float>(image_height);
    const float x1 = p1.x * static_cast<float>(image_width);
    const float y1 = p1.y * static_cast<float>(image_height);
    return normalize_radians(kPi / 2.f - std::atan2(-(y1 - y0), x1 - x0));
}

// Handles each run of equal neighbouring strides as one group. For input size 192 and strides 8,
// 16, 16, 16, the first group has a 24 x 24 grid with 2 anchors per cell (1152) and the second a
// 12 x 12 grid with 6 per cell (864), 2016 in all. The order matters as much as the count, because
// decoding pairs anchor i with row i of the model output.
std::vector<Point2> ssd_anchors(int input_size, const std::vector<int>& strides) {
    std::vector<Point2> anchors;
    std::size_t layer = 0;
    while (layer < strides.size()) {
        std::size_t last = layer;
        while (last < strides.size() && strides[last] == strides[layer]) ++last;
        const int per_cell = static_cast<int>(last - layer) * 2;
        // Division rounded up, so an input that is no multiple of the stride still gets a cell for
        // its remainder.
        const int grid = (input_size + strides[layer] - 1) / strides[layer];
        for (int y = 0; y < grid; ++y) {
            for (int x = 0; x < grid; ++x) {
                for (int a = 0; a < per_cell; ++a) {
                    anchors.push_back({(static_cast<float>(x) + 0.5f) / static_cast<float>(grid),
                                       (static_cast<float>(y) + 0.5f) / static_cast<float>(grid)});
                }
            }
        }
        layer = last;
    }
    return anchors;
}

const std::vector<Point2>& palm_anchors() {
    // Four layers with strides 8, 16, 16, 16.
    static const std::vector<Point2> anchors = ssd_anchors(kPalmInputSize, {8, 16, 16, 16});
    // Built on the first call, once even with several threads calling, and then shared; the
    // reference stays valid until the program ends.
    return anchors;
}

std::vector<PalmDetection> decode_palm_detections(const float* boxes, const float* logits,
                                                  const std::vector<Point2>& anchors, float min_score) {
    // Seven keypoints make 4 + 2 * 7 = 18 values per anchor, the row length in kPalmCoords.
    return decode_detections(boxes, logits, anchors, min_score, kPalmInputSize, 7);
}

std::vector<PalmDetection> decode_detections(const float* boxes, const float* logits,
                                             const std::vector<Point2>& anchors, float min_score, int input_size,
                                             int num_keypoints) {
    const float scale = static_cast<float>(input_size);
    // The row length follows the model's full keypoint count, even where only seven are stored.
    // Using the capped count here would shift every row after the first for a model with more
    // keypoints.
    const std::size_t coords = 4 + 2 * static_cast<std::size_t>(num_keypoints);
    const std::size_t kps = std::min<std::size_t>(static_cast<std::size_t>(num_keypoints), 7);
    std::vector<PalmDetection> detections;
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        const float score = sigmoid(logits[i]);
        // Written as a negated comparison so that a NaN score is dropped too; weighted_nms relies
        // on that for its sort.
        if (!(score >= min_score)) continue;
        const float* r = boxes + i * coords;
        const Point2 a = anchors[i];
        // Regressors are offsets from the anchor centre in input pixels. With size 192, an offset
        // of 19.2 from an anchor at 0.5 gives 0.1 + 0.5 = 0.6. Width and height are plain lengths,
        // so no anchor is added to them.
        const float xc = r[0] / scale + a.x;
        const float yc = r[1] / scale + a.y;
        const float w = r[2] / scale;
        const float h = r[3] / scale;
        if (!(w >= 0.f) || !(h >= 0.f)) continue;  // negative or NaN size
        PalmDetection d;
        d.score = score;
        d.xmin = xc - w / 2.f;
        d.ymin = yc - h / 2.f;
        d.width = w;
        d.height = h;
        for (std::size_t k = 0; k < kps; ++k) {
            d.keypoints[k] = {r[4 + 2 * k] / scale + a.x, r[5 + 2 * k] / scale + a.y};
        }
        detections.push_back(d);
    }
    return detections;
}

float box_iou(const PalmDetection& a, const PalmDetection& b) {
    const float ix0 = std::max(a.xmin, b.xmin);
    const float iy0 = std::max(a.ymin, b.ymin);
    const float ix1 = std::min(a.xmin + a.width, b.xmin + b.width);
    const float iy1 = std::min(a.ymin + a.height, b.ymin + b.height);
    // Boxes that are apart or only touch leave here, so the area below is never a product of two
    // negative sides.
    if (ix1 <= ix0 || iy1 <= iy0) return 0.f;
    const float inter = (ix1 - ix0) * (iy1 - iy0);
    const float uni = a.width * a.height + b.width * b.height - inter;
    return uni > 0.f ? inter / uni : 0.f;
}

// Greedy clustering: the best remaining detection absorbs all that overlap it, and the cluster
// becomes one box averaged by score. Overlap is measured against the original top box, not the
// growing average, so the result does not drift along a chain of boxes. Scores must not be NaN, as
// the sort needs a consistent order; equal scores keep their input order.
std::vector<PalmDetection> weighted_nms(std::vector<PalmDetection> detections, float iou_threshold) {
    std::stable_sort(detections.begin(), detections.end(),
                     [](const PalmDetection& a, const PalmDetection& b) { return a.score > b.score; });
    std::vector<PalmDetection> kept;
    std::vector<PalmDetection> rest;
    while (!detections.empty()) {
        const PalmDetection top = detections.front();
        float total = top.score;
        float xmin = top.xmin * top.score;
        float ymin = top.ymin * top.score;
        // The right and bottom edges are averaged rather than the sizes, and the size is taken
        // from the averaged edges later. For scores 0.9 and 0.6 with xmin 0.1 and 0.2, the merged
        // xmin is (0.09 + 0.12) / 1.5 = 0.14.
        float xmax = (top.xmin + top.width) * top.score;
        float ymax = (top.ymin + top.height) * top.score;
        std::array<Point2, 7> kps{};
        for (std::size_t k = 0; k < kps.size(); ++k) {
            kps[k] = {top.keypoints[k].x * top.score, top.keypoints[k].y * top.score};
        }
        rest.clear();
        for (std::size_t i = 1; i < detections.size(); ++i) {
            const PalmDetection& d = detections[i];
            if (box_iou(top, d) > iou_threshold) {
                total += d.score;
                xmin += d.xmin * d.score;
                ymin += d.ymin * d.score;
                xmax += (d.xmin + d.width) * d.score;
                ymax += (d.ymin + d.height) * d.score;
                for (std::size_t k = 0; k < kps.size(); ++k) {
                    kps[k].x += d.keypoints[k].x * d.score;
                    kps[k].y += d.keypoints[k].y * d.score;
                }
            } else {
                rest.push_back(d);
            }
        }
        // The merged box keeps the score of its top member, so the output stays in descending
        // order. If the scores sum to zero there is nothing to divide by, and the top box is kept
        // as it is.
        PalmDetection merged = top;
        if (total > 0.f) {
            merged.xmin = xmin / total;
            merged.ymin = ymin / total;
            merged.width = xmax / total - merged.xmin;
            merged.height = ymax / total - merged.ymin;
            for (std::size_t k = 0; k < kps.size(); ++k) merged.keypoints[k] = {kps[k].x / total, kps[k].y / total};
        }
        kept.push_back(merged);
        // The top detection is never put in rest, so the list shrinks by at least one each round
        // and the loop ends. Swapping keeps both buffers allocated for the next round, and since
        // rest only ever receives elements in order, no new sort is needed.
        detections.swap(rest);
    }
    return kept;
}

Padding letterbox_padding(int image_width, int image_height) {
    Padding p;
    const float w = static_cast<float>(image_width);
    const float h = static_cast<float>(image_height);
    if (w > h) {
        p.top = p.bottom = (1.f - h / w) / 2.f;
    } else {
        p.left = p.right = (1.f - w / h) / 2.f;
    }
    return p;
}

// Maps in place from fractions of the padded tensor to fractions of the image. With 0.125 at the
// top and bottom, sy is 0.75, so y = 0.125 becomes 0 and y = 0.875 becomes 1. Sizes are only
// divided, since padding moves positions but not lengths. Calling it twice on one detection would
// undo the padding twice.
void remove_letterbox(PalmDetection& d, const Padding& p) {
    const float sx = 1.f - p.left - p.right;
    const float sy = 1.f - p.top - p.bottom;
    d.xmin = (d.xmin - p.left) / sx;
    d.ymin = (d.ymin - p.top) / sy;
    d.width /= sx;
    d.height /= sy;
    for (auto& k : d.keypoints) {
        k.x = (k.x - p.left) / sx;
        k.y = (k.y - p.top) / sy;
    }
}

// The shifts are fractions of the rect's own sides before it is squared and scaled, so moving the
// shift below the resize would change its distance.
NormalizedRect transform_rect(NormalizedRect r, int image_width, int image_height, float scale, float shift_x,
                              float shift_y) {
    const float W = static_cast<float>(image_width);
    const float H = static_cast<float>(image_height);
    if (r.rotation == 0.f) {
        r.x_center += r.width * shift_x;
        r.y_center += r.height * shift_y;
    } else {
        const float c = std::cos(r.rotation);
        const float s = std::sin(r.rotation);
        // The shift is rotated in pixels, where a rotation keeps lengths, and then divided back
        // into fractions. The branch for zero rotation is the same formula with c = 1 and s = 0.
        r.x_center += (W * r.width * shift_x * c - H * r.height * shift_y * s) / W;
        r.y_center += (W * r.width * shift_x * s + H * r.height * shift_y * c) / H;
    }
    // Makes the region square in pixels, not in fractions. In a 640 x 480 image a rect of 0.25 x
    // 0.25 is 160 x 120 pixels; at scale 2 both sides become 320 pixels, stored as width 0.5 and
    // height 0.667.
    const float long_side = std::max(r.width * W, r.height * H);
    r.width = long_side / W * scale;
    r.height = long_side / H * scale;
    return r;
}

NormalizedRect palm_detection_to_roi(const PalmDetection& d, int image_width, int image_height) {
    NormalizedRect r;
    r.x_center = d.xmin + d.width / 2.f;
    r.y_center = d.ymin + d.height / 2.f;
    r.width = d.width;
    r.height = d.height;
    // From the wrist centre (keypoint 0) to the middle finger's base (keypoint 2).
    r.rotation = rotation_from_points(d.keypoints[0], d.keypoints[2], image_width, image_height);
    // The palm box covers only part of the hand, so the centre moves half a box height along the
    // wrist to finger direction, which the rotation has made the rect's own up, and the square
    // grows to 2.6 times the longer side.
    return transform_rect(r, image_width, image_height, 2.6f, 0.f, -0.5f);
}

// Finds the tightest box around the palm landmarks in the hand's own rotated frame. The points are
// turned upright about a pivot, measured there, and the centre of that box is turned back into the
// image. Fingertips are not in the subset, so bending the fingers does not resize the region
// through them.
NormalizedRect landmarks_to_roi(const Landmarks& lm, int image_width, int image_height) {
    const float W = static_cast<float>(image_width);
    const float H = static_cast<float>(image_height);
    const Point2 start{lm[0].x, lm[0].y};
    // The weights sum to 1, so this is a point between the three landmarks, with the middle one
    // counting as much as the two others together.
    const Point2 end{0.25f * lm[5].x + 0.5f * lm[9].x + 0.25f * lm[13].x,
                     0.25f * lm[5].y + 0.5f * lm[9].y + 0.25f * lm[13].y};
    const float rotation = rotation_from_points(start, end, image_width, image_height);

    float min_x = lm[kPalmSubset[0]].x, max_x = min_x;
    float min_y = lm[kPalmSubset[0]].y, max_y = min_y;
    for (int i : kPalmSubset) {
        min_x = std::min(min_x, lm[i].x);
        max_x = std::max(max_x, lm[i].x);
        min_y = std::min(min_y, lm[i].y);
        max_y = std::max(max_y, lm[i].y);
    }
    // Only a pivot for the rotation. The box found around the rotated points is generally not
    // centred on it, which is why pcx and pcy are added back below.
    const float cx = (min_x + max_x) / 2.f;
    const float cy = (min_y + max_y) / 2.f;

    const float reverse = normalize_radians(-rotation);
    const float rc = std::cos(reverse);
    const float rs = std::sin(reverse);
    float pmin_x = 0.f, pmax_x = 0.f, pmin_y = 0.f, pmax_y = 0.f;
    bool first = true;
    for (int i : kPalmSubset) {
        const float ox = (lm[i].x - cx) * W;
        const float oy = (lm[i].y - cy) * H;
        const float px = ox * rc - oy * rs;
        const float py = ox * rs + oy * rc;
        // The limits start from the first rotated point. Starting from the zeros above would force
        // the box to include the pivot.
        if (first) {
            pmin_x = pmax_x = px;
            pmin_y = pmax_y = py;
            first = false;
        } else {
            pmin_x = std::min(pmin_x, px);
            pmax_x = std::max(pmax_x, px);
            pmin_y = std::min(pmin_y, py);
            pmax_y = std::max(pmax_y, py);
        }
    }
    const float pcx = (pmin_x + pmax_x) / 2.f;
    const float pcy = (pmin_y + pmax_y) / 2.f;
    const float c = std::cos(rotation);
    const float s = std::sin(rotation);
    NormalizedRect r;
    // Turns the box centre back by the forward rotation and adds the pivot, in pixels, before
    // dividing by the image size.
    r.x_center = (pcx * c - pcy * s + W * cx) / W;
    r.y_center = (pcx * s + pcy * c + H * cy) / H;
    r.width = (pmax_x - pmin_x) / W;
    r.height = (pmax_y - pmin_y) / H;
    r.rotation = rotation;
    return transform_rect(r, image_width, image_height, 2.0f, 0.f, -0.1f);
}

float rect_iou(const NormalizedRect& a, const NormalizedRect& b) {
    const float ax0 = a.x_center - a.width / 2.f, ax1 = a.x_center + a.width / 2.f;
    const float ay0 = a.y_center - a.height / 2.f, ay1 = a.y_center + a.height / 2.f;
    const float bx0 = b.x_center - b.width / 2.f, bx1 = b.x_center + b.width / 2.f;
    const float by0 = b.y_center - b.height / 2.f, by1 = b.y_center + b.height / 2.f;
    const float iw = std::min(ax1, bx1) - std::max(ax0, bx0);
    const float ih = std::min(ay1, by1) - std::max(ay0, by0);
    // Both extents are tested before multiplying, because two negative ones would give a positive
    // area for rects that do not overlap at all.
    if (iw <= 0.f || ih <= 0.f) return 0.f;
    const float inter = iw * ih;
    const float uni = a.width * a.height + b.width * b.height - inter;
    return uni > 0.f ? inter / uni : 0.f;
}

std::vector<AssociatedRect> associate_regions(const std::vector<NormalizedRect>& detected,
                                              const std::vector<NormalizedRect>& previous, std::size_t max_regions,
                                              float min_similarity) {
    std::vector<AssociatedRect> merged;
    // Erases what the new rect overlaps, then appends it, so the latest arrival wins and the list
    // stays in order of insertion. With detector rects A and B and a previous rect P that overlaps
    // A, the list ends as B, P. An overlap exactly at the threshold keeps both.
    auto add = [&](const NormalizedRect& r, int from_previous) {
        std::erase_if(merged, [&](const AssociatedRect& e) { return rect_iou(e.rect, r) > min_similarity; });
        merged.push_back({r, from_previous});
    };
    for (const auto& r : detected) add(r, -1);
    for (std::size_t i = 0; i < previous.size(); ++i) add(previous[i], static_cast<int>(i));
    // Over the limit: drop the last (lowest scoring) detector regions first, then the last regions.
    for (std::size_t i = merged.size(); merged.size() > max_regions && i-- > 0;) {
        if (merged[i].previous < 0) merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Still too long here means that only previous rects are left, and the earliest of them are
    // kept.
    if (merged.size() > max_regions) merged.resize(max_regions);
    return merged;
}

std::vector<NormalizedRect> associate_rects(const std::vector<NormalizedRect>& detected,
                                            const std::vector<NormalizedRect>& previous, std::size_t max_regions,
                                            float min_similarity) {
    std::vector<NormalizedRect> out;
    for (const auto& e : associate_regions(detected, previous, max_regions, min_similarity)) out.push_back(e.rect);
    return out;
}

bool usable_rect(const NormalizedRect& rect) {
    const auto finite = [](float v) { return std::isfinite(v); };
    // The rotation has no range test further down, so this is the only check that stops a NaN or
    // infinite angle.
    if (!finite(rect.x_center) || !finite(rect.y_center) || !finite(rect.width) || !finite(rect.height) ||
        !finite(rect.rotation)) {
        return false;
    }
    const auto side = [](float v) { return v > 0.f && v <= 4.f; };
    const auto centre = [](float v) { return v >= -1.f && v <= 2.f; };
    return side(rect.width) && side(rect.height) && centre(rect.x_center) && centre(rect.y_center);
}

bool usable_landmarks(const Landmarks& landmarks) {
    // The range is the image's own 0 to 1 widened by four image sizes on each side. Depth is not a
    // position in the image and has its own, wider limit.
    const auto near = [](float v) { return std::isfinite(v) && v >= -4.f && v <= 5.f; };
    return std::all_of(landmarks.begin(), landmarks.end(), [&](const Landmark& l) {
        return near(l.x) && near(l.y) && std::isfinite(l.z) && std::abs(l.z) <= 100.f;
    });
}

bool usable_detection(const PalmDetection& detection) {
    if (!std::isfinite(detection.score)) return false;
    for (const Point2& k : detection.keypoints) {
        if (!std::isfinite(k.x) || !std::isfinite(k.y) || std::abs(k.x) > 4.f || std::abs(k.y) > 4.f) return false;
    }
    // The box values are not tested one by one: a NaN or infinity in any of them reaches the
    // centre or the sides, and usable_rect rejects it there. A detection box has no rotation, so 0
    // is passed.
    return usable_rect({detection.xmin + detection.width / 2, detection.ymin + detection.height / 2, detection.width,
                        detection.height, 0.f});
}

cv::Matx23d crop_matrix(const NormalizedRect& rect, int image_width, int image_height, int tensor_width,
                        int tensor_height, Padding* padding) {
    const double cx = static_cast<double>(rect.x_center) * image_width;
    const double cy = static_cast<double>(rect.y_center) * image_height;
    double rw = static_cast<double>(rect.width) * image_width;
    double rh = static_cast<double>(rect.height) * image_height;
    const double tensor_aspect = static_cast<double>(tensor_height) / tensor_width;
    // The rect's sides and the tensor's sides must be above zero, as they are divisors here and
    // below; usable_rect checks this for the rect.
    const double roi_aspect = rh / rw;
    Padding pad;
    // The region is only ever enlarged, so nothing inside the rect is cut off. For a square tensor
    // and a region of 200 x 100 pixels the aspects are 1 and 0.5: the padding is (1 - 0.5) / 2 =
    // 0.25 at the top and bottom, and the height grows to 200.
    if (tensor_aspect > roi_aspect) {
        pad.top = pad.bottom = static_cast<float>((1.0 - roi_aspect / tensor_aspect) / 2.0);
        rh = rw * tensor_aspect;
    } else {
        pad.left = pad.right = static_cast<float>((1.0 - tensor_aspect / roi_aspect) / 2.0);
        rw = rh / tensor_aspect;
    }
    if (padding) *padding = pad;
    const double c = std::cos(static_cast<double>(rect.rotation));
    const double s = std::sin(static_cast<double>(rect.rotation));
    // Tensor (u, v) samples C + R * ((u / tw - 1/2) * rw, (v / th - 1/2) * rh).
    return cv::Matx23d(c * rw / tensor_width, -s * rh / tensor_height, cx - 0.5 * c * rw + 0.5 * s * rh,
                       s * rw / tensor_width, c * rh / tensor_height, cy - 0.5 * s * rw - 0.5 * c * rh);
}

void crop_to_tensor(const cv::Mat& rgb, const NormalizedRect& rect, int tensor_width, int tensor_height,
                    bool replicate_border, float* tensor, cv::Mat& scratch, Padding* padding) {
    cv::Matx23d m = crop_matrix(rect, rgb.cols, rgb.rows, tensor_width, tensor_height, padding);
    // Sample at pixel centres: tensor pixel i covers [i, i + 1), whose centre i + 0.5 maps to an image
    // point whose pixel index (OpenCV puts pixel centres on integers) is that point minus 0.5.
    for (int r = 0; r < 2; ++r) m(r, 2) += 0.5 * (m(r, 0) + m(r, 1)) - 0.5;
    // The matrix already leads from tensor to image, so WARP_INVERSE_MAP tells OpenCV to use it as
    // given instead of inverting it first.
    cv::warpAffine(rgb, scratch, cv::Mat(m), cv::Size(tensor_width, tensor_height),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   replicate_border ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT, cv::Scalar::all(0));
    // This header wraps the caller's memory, which must hold width * height * 3 floats. Size and
    // type already match what convertTo needs, so it writes there rather than allocating.
    cv::Mat out(tensor_height, tensor_width, CV_32FC3, tensor);
    scratch.convertTo(out, CV_32F, 1.0 / 255.0);
}

namespace {

#if defined(__SSE2__)
// The bilinear blend of sample_to_tensor for one pixel, its two neighbours in row p and two in row q
// (3 channels each, read 8 bytes at a time), on 16-bit lanes: the channels' 8-bit results in lanes 0..2.
// wx_pair, wy_pair: the horizontal and vertical weights as 16-bit lanes (32 - f, f).
inline __m128i blend_sse2(const std::uint8_t* p, const std::uint8_t* q, int wx_pair, int wy_pair) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i p16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    const __m128i q16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), zero);
    // Each channel beside the same channel of the next pixel: (c0, c3), (c1, c4), (c2, c5), ...
    const __m128i p_pairs = _mm_unpacklo_epi16(p16, _mm_srli_si128(p16, 6));
    const __m128i q_pairs = _mm_unpacklo_epi16(q16, _mm_srli_si128(q16, 6));
    const __m128i wx = _mm_set1_epi32(wx_pair);
    const __m128i wy = _mm_set1_epi32(wy_pair);
    // Each madd yields (32 - f) * near + f * far per channel. The largest value, 8160, survives
    // the signed 16-bit pack, so a second madd can do the vertical step. The fourth lane blends
    // bytes of the next pixel, and the caller lets it be overwritten.
    const __m128i h0 = _mm_madd_epi16(p_pairs, wx);  // at most 32 * 255: fits 16 bits
    const __m128i h1 = _mm_madd_epi16(q_pairs, wx);
    const __m128i h_pairs = _mm_unpacklo_epi16(_mm_packs_epi32(h0, h0), _mm_packs_epi32(h1, h1));
    const __m128i sum = _mm_madd_epi16(h_pairs, wy);
    return _mm_srli_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << 9)), 10);
}
#endif

// One row of the fixed-point warp: per tensor pixel the source pixel and the weights as two 16-bit
// lanes (32 - f, f). (OpenCV keeps positions in 16 bits; beyond that a position is far outside the
// image, where the result is the same without the limit.)
// The positions and steps are bounded to +-kWarpLimit (in 1/1024 pixel, half a million pixels: far
// outside any image, where the result is the border whatever the distance), so their sums never overflow.
constexpr int kWarpLimit = 1 << 29;

// Rounded as OpenCV rounds; bounded before the conversion, which gives INT_MIN for any value out of
// range (a position far to the right would become one far to the left). NaN counts as far outside.
int warp_fixed(double value) {
    if (std::isnan(value)) return -kWarpLimit;
    // With both terms held to 2^29, a row start plus a column step stays near 2^30, well inside an
    // int.
    return cvRound(std::clamp(value, -static_cast<double>(kWarpLimit), static_cast<double>(kWarpLimit)));
}

// Splits each position into a whole pixel and a fraction in 1/32. A position of 2.75 pixels is
// 2816; the first shift gives 88, which is pixel 2 and fraction 24. Shifts round down for
// negatives as well: -0.25 is -256, then -8, which is pixel -1 and fraction 24. The arrays must
// not overlap, as __restrict promises.
void warp_row(int x0, int y0, const int* __restrict adelta, const int* __restrict bdelta, int n, int* __restrict sxs,
              int* __restrict sys, int* __restrict wxs, int* __restrict wys) {
    for (int x = 0; x < n; ++x) {
        const int fx_all = (x0 + adelta[x]) >> 5;
        const int fy_all = (y0 + bdelta[x]) >> 5;
        sxs[x] = fx_all >> 5;
        sys[x] = fy_all >> 5;
        const int fx = fx_all & 31;
        const int fy = fy_all & 31;
        // The near weight sits in the low half and the far weight in the high half, the order in
        // which blend_sse2 pairs its pixels. The scalar path recovers the fraction with a shift by
        // 16.
        wxs[x] = (fx << 16) | (32 - fx);
        wys[x] = (fy << 16) | (32 - fy);
    }
}

}  // namespace

void sample_to_tensor(const cv::Mat& image, ChannelOrder order, const NormalizedRect& rect, int tensor_width,
                      int tensor_height, bool replicate_border, float* tensor, Padding* padding, double scale,
                      double offset) {
    // The padding is written here, before the image and the tensor size are checked in the call
    // below, so it may be set even when that call throws.
    cv::Matx23d m = crop_matrix(rect, image.cols, image.rows, tensor_width, tensor_height, padding);
    for (int r = 0; r < 2; ++r) m(r, 2) += 0.5 * (m(r, 0) + m(r, 1)) - 0.5;  // pixel centres, as crop_to_tensor
    sample_warp_to_tensor(image, order, m, tensor_width, tensor_height, replicate_border, tensor, scale, offset);
}

void sample_warp_to_tensor(const cv::Mat& image, ChannelOrder order, const cv::Matx23d& m, int tensor_width,
                           int tensor_height, bool replicate_border, float* tensor, double scale, double offset) {
    if (image.empty() || image.type() != CV_8UC3) throw ValueError("sample_to_tensor expects an 8-bit 3-channel image");
    if (tensor_width <= 0 || tensor_height <= 0) throw ValueError("sample_to_tensor: empty tensor");

    // The 8-bit value to float conversion, made by the conversion crop_to_tensor uses.
    std::array<float, 256> value{};
    {
        // A blended channel is a whole number from 0 to 255, so its float value can be looked up.
        // Filling the table through convertTo gives the same rounding as converting a whole image.
        cv::Mat ramp(1, 256, CV_8U);
        for (int i = 0; i < 256; ++i) ramp.at<std::uint8_t>(0, i) = static_cast<std::uint8_t>(i);
        cv::Mat out(1, 256, CV_32F, value.data());
        ramp.convertTo(out, CV_32F, scale, offset);
    }

    // OpenCV's fixed-point warp: positions in 1/1024 pixel, rounded to 1/32 pixel; bilinear weights
    // in 1/32768, rounded to nearest.
    constexpr int kInterBits = 5;
    constexpr int kInterTab = 1 << kInterBits;
    constexpr int kAbBits = 10;
    constexpr double kAbScale = 1 << kAbBits;
    constexpr int kRound = (1 << kAbBits) / kInterTab / 2;
    constexpr int kCoefBits = 15;
    // Per tensor column: the warp's steps along the row; then, per row, each pixel's source pixel and
    // its fractions in 1/32 pixel (worked out for the whole row first, a loop the compiler vectorises).
    thread_local std::vector<int> columns;
    // One buffer cut into six rows of tensor_width ints. It is kept per thread to avoid allocating
    // on each call, and the pointers are taken after the resize because that may move the storage.
    columns.resize(6 * static_cast<std::size_t>(tensor_width));
    int* const adelta = columns.data();
    int* const bdelta = adelta + tensor_width;
    int* const sxs = bdelta + tensor_width;
    int* const sys = sxs + tensor_width;
    int* const fxs = sys + tensor_width;
    int* const fys = fxs + tensor_width;
    for (int x = 0; x < tensor_width; ++x) {
        // Column steps are rounded separately from the row start, as OpenCV does. Rounding their
        // sum instead could land on a different 1/32 step and break the exact match.
        adelta[x] = warp_fixed(m(0, 0) * x * kAbScale);
        bdelta[x] = warp_fixed(m(1, 0) * x * kAbScale);
    }
    const int width = image.cols;
    const int height = image.rows;
    // Rows are addressed by the stored byte step, since a view into a larger image has rows
    // further apart than 3 * width.
    const auto step = static_cast<std::ptrdiff_t>(image.step[0]);
    const std::uint8_t* const base = image.data;
    // Output channel c reads input channel in[c].
    const int in0 = order == ChannelOrder::bgr ? 2 : 0;
    const int in2 = 2 - in0;
    static const std::uint8_t kZero[3] = {0, 0, 0};
    // One neighbour outside the image: the replicated edge pixel or black.
    const auto outside = [&](int x, int y) -> const std::uint8_t* {
        // Each neighbour is judged on its own, so with a black border a pixel that straddles the
        // edge is a mix of image and black.
        if (replicate_border) {
            x = std::clamp(x, 0, width - 1);
            y = std::clamp(y, 0, height - 1);
        } else if (x < 0 || x >= width || y < 0 || y >= height) {
            return kZero;
        }
        return base + y * step + 3 * x;
    };

    // The weights are 32 (32 - fy)(32 - fx) and so on (sum 32768), so the sum factors into a horizontal
    // and a vertical step: (32 S + 2^14) >> 15 == (S + 2^9) >> 10 with S = (32 - fy) h0 + fy h1.
    const auto blend = [](int a, int b, int c, int d, const std::uint8_t* p0, const std::uint8_t* p1,
                          const std::uint8_t* q0, const std::uint8_t* q1, int ch) {
        // For four white neighbours h0 and h1 are 8160, S is 261120, and (261120 + 512) >> 10 is
        // 255, so the result never runs past the value table.
        const int h0 = a * p0[ch] + b * p1[ch];
        const int h1 = a * q0[ch] + b * q1[ch];
        return static_cast<std::size_t>((c * h0 + d * h1 + (1 << 9)) >> 10);
    };
    static_assert(kCoefBits == 15 && kInterBits == 5 && kAbBits == 10,
                  "the factored weights and warp_row assume OpenCV's table sizes");
#if defined(__SSE2__)
    // Where the conversion is one multiply and one add in float (as for every range the models use),
    // four lanes at a time give its very values.
    const float scale_f = static_cast<float>(scale);
    const float offset_f = static_cast<float>(offset);
    bool linear_values = true;
    for (int v = 0; v < 256; ++v) {
        // All 256 values are compared exactly. One mismatch switches the vector path off, and
        // every pixel then goes through the table.
        linear_values =
            linear_values && static_cast<float>(v) * scale_f + offset_f == value[static_cast<std::size_t>(v)];
    }
    const __m128 scale_ps = _mm_set1_ps(scale_f);
    const __m128 offset_ps = _mm_set1_ps(offset_f);
#endif
    // Any pixel, scalar.
    const auto pixel = [&](const int x, float* o) {
        const int sx = sxs[x];
        const int sy = sys[x];
        const std::uint8_t *p0, *p1, *q0, *q1;
        // As unsigned, a negative index becomes huge, so one comparison covers both ends. The
        // limit is width - 1 because the right neighbour must exist too; an image one pixel wide
        // always takes the other branch.
        if (static_cast<unsigned>(sx) < static_cast<unsigned>(width - 1) &&
            static_cast<unsigned>(sy) < static_cast<unsigned>(height - 1)) {
            p0 = base + sy * step + 3 * sx;
            p1 = p0 + 3;
            q0 = p0 + step;
            q1 = q0 + 3;
        } else {
            p0 = outside(sx, sy);
            p1 = outside(sx + 1, sy);
            q0 = outside(sx, sy + 1);
            q1 = outside(sx + 1, sy + 1);
        }
        const int fx = fxs[x] >> 16;
        const int fy = fys[x] >> 16;
        const int a = kInterTab - fx, b = fx, c = kInterTab - fy, d = fy;
        o[0] = value[blend(a, b, c, d, p0, p1, q0, q1, in0)];
        o[1] = value[blend(a, b, c, d, p0, p1, q0, q1, 1)];
        o[2] = value[blend(a, b, c, d, p0, p1, q0, q1, in2)];
    };
    for (int y = 0; y < tensor_height; ++y) {
        float* const row = tensor + static_cast<std::ptrdiff_t>(y) * tensor_width * 3;
        // Adding kRound = 16, half of the 32 units in a 1/32 pixel step, makes the later shift
        // round to nearest instead of down.
        const int x0 = warp_fixed((m(0, 1) * y + m(0, 2)) * kAbScale) + kRound;
        const int y0 = warp_fixed((m(1, 1) * y + m(1, 2)) * kAbScale) + kRound;
        warp_row(x0, y0, adelta, bdelta, tensor_width, sxs, sys, fxs, fys);
        // The pixels whose four neighbours lie inside the image, with one more pixel to their right
        // (an 8-byte load reads two and two thirds pixels): positions move monotonically along a row,
        // so they form one run [lo, hi).
        int lo = 0, hi = 0;
#if defined(__SSE2__)
        // The limit width - 2 leaves room for the 8-byte read. At width 640 the last start is
        // pixel 637, whose read covers bytes 1911 to 1918 of the row's 1920. If no pixel
        // qualifies, lo and hi meet at the row's end and the first scalar loop does the whole row.
        if (linear_values && width >= 3 && height >= 2) {
            const auto fast = [&](int x) {
                return static_cast<unsigned>(sxs[x]) < static_cast<unsigned>(width - 2) &&
                       static_cast<unsigned>(sys[x]) < static_cast<unsigned>(height - 1);
            };
            hi = tensor_width;
            while (lo < hi && !fast(lo)) ++lo;
            while (hi > lo && !fast(hi - 1)) --hi;
            // Each store writes a fourth value, on the next pixel: not past the tensor's end.
            if (y == tensor_height - 1 && hi == tensor_width) hi = std::max(lo, hi - 1);
        }
        // The fourth value of each store lands on the next pixel's first channel, which is written
        // afterwards: by the next store, by the scalar loop from hi, or by the next row. Rows and
        // pixels therefore have to go in ascending order, with the tail loop after this one.
        for (int x = lo; x < hi; ++x) {
            const std::uint8_t* p = base + sys[x] * step + 3 * sxs[x];
            __m128i d = blend_sse2(p, p + step, fxs[x], fys[x]);
            if (in0 == 2) d = _mm_shuffle_epi32(d, _MM_SHUFFLE(3, 0, 1, 2));
            _mm_storeu_ps(row + 3 * x, _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(d), scale_ps), offset_ps));
        }
#endif
        for (int x = 0; x < lo; ++x) pixel(x, row + 3 * x);
        for (int x = hi; x < tensor_width; ++x) pixel(x, row + 3 * x);
    }
}

// Undoes the crop: tensor pixels become offsets from the region's centre, are rotated, then scaled
// by its sides. The input is 63 floats. Rotating before scaling is right for a region that is
// square in pixels, as transform_rect returns, and no letterbox padding is taken off here.
Landmarks project_landmarks(const float* raw, const NormalizedRect& roi, int input_size) {
    const float size = static_cast<float>(input_size);
    const float c = std::cos(roi.rotation);
    const float s = std::sin(roi.rotation);
    Landmarks out;
    for (std::size_t i = 0; i < kNumLandmarks; ++i) {
        const float x = raw[3 * i] / size - 0.5f;
        const float y = raw[3 * i + 1] / size - 0.5f;
        const float z = raw[3 * i + 2] / size / 0.4f;  // the model's depth is scaled down by 0.4
        // For size 224, raw x = 224 and y = 112 give offsets 0.5 and 0. With no rotation, width
        // 0.5 and centre 0.5, x becomes 0.75.
        out[i].x = (c * x - s * y) * roi.width + roi.x_center;
        out[i].y = (s * x + c * y) * roi.height + roi.y_center;
        // Depth is scaled by the region's width, so it shares the unit of x: a raw 22.4 gives 0.1
        // / 0.4 = 0.25, and width 0.5 makes it 0.125. The rotation lies in the image plane and
        // leaves depth alone.
        out[i].z = z * roi.width;
    }
    return out;
}

}  // namespace gestrel::hand
