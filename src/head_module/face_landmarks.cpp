#include "head_module/face_landmarks.hpp"

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_processing/shape_predictor.h>
#include <dlib/opencv/cv_image.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "config/errors.hpp"
#include "config/model_files.hpp"
#include "config/paths.hpp"
#include "core/stage_times.hpp"
#include "head_module/area_resize.hpp"
#include "head_module/equalise.hpp"
#include "head_module/fhog_features.hpp"
#include "head_module/fhog_filter.hpp"
#include "head_module/task_team.hpp"

namespace gestrel::face {

namespace fs = std::filesystem;

namespace {

std::string install_hint(const std::filesystem::path& path) {
    return "Face landmark model " + path.string() +
           " is missing or damaged: install the Debian package libdlib-data and run tools/setup.sh, which links "
           "/usr/share/dlib/" +
           kShapeModelFile + " there";
}

cv::Rect to_rect(const dlib::rectangle& r) {
    return {static_cast<int>(r.left()), static_cast<int>(r.top()), static_cast<int>(r.width()),
            static_cast<int>(r.height())};
}

void check_grey(const cv::Mat& grey) {
    if (grey.empty() || grey.type() != CV_8UC1) throw ValueError("face detection expects an 8-bit grey image");
}

// shape[k] += leaf[k] for each leaf in turn: every value gets its sums in the leaves' order, whichever way
// the values are grouped. With AVX-512 64 values at a time stay in registers over all the leaves, so each
// line of a leaf is read once and no value is stored between two sums.
__attribute__((target("avx512f"))) void add_leaves_avx512(float* shape, const float* const* leaves, std::size_t n,
                                                          long dims) {
    long k = 0;
    for (; k + 64 <= dims; k += 64) {
        __m512 a0 = _mm512_loadu_ps(shape + k), a1 = _mm512_loadu_ps(shape + k + 16);
        __m512 a2 = _mm512_loadu_ps(shape + k + 32), a3 = _mm512_loadu_ps(shape + k + 48);
        for (std::size_t t = 0; t < n; ++t) {
            const float* leaf = leaves[t] + k;
            a0 = _mm512_add_ps(a0, _mm512_loadu_ps(leaf));
            a1 = _mm512_add_ps(a1, _mm512_loadu_ps(leaf + 16));
            a2 = _mm512_add_ps(a2, _mm512_loadu_ps(leaf + 32));
            a3 = _mm512_add_ps(a3, _mm512_loadu_ps(leaf + 48));
        }
        _mm512_storeu_ps(shape + k, a0);
        _mm512_storeu_ps(shape + k + 16, a1);
        _mm512_storeu_ps(shape + k + 32, a2);
        _mm512_storeu_ps(shape + k + 48, a3);
    }
    for (; k < dims; k += 16) {
        const __mmask16 lanes = dims - k >= 16 ? __mmask16(0xffff) : __mmask16((1u << (dims - k)) - 1);
        __m512 a = _mm512_maskz_loadu_ps(lanes, shape + k);
        for (std::size_t t = 0; t < n; ++t) a = _mm512_add_ps(a, _mm512_maskz_loadu_ps(lanes, leaves[t] + k));
        _mm512_mask_storeu_ps(shape + k, lanes, a);
    }
}

void add_leaves(float* shape, const float* const* leaves, std::size_t n, long dims) {
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    if (avx512) {
        add_leaves_avx512(shape, leaves, n, dims);
        return;
    }
    for (std::size_t t = 0; t < n; ++t) {
        for (long k = 0; k < dims; ++k) shape[k] += leaves[t][k];
    }
}

}  // namespace

// dlib's 68-point shape predictor, read from its file and run as dlib runs it (the same floats, so the same
// points), with its trees laid out for the fit: the leaves of a cascade in one block, every leaf of a
// cascade chosen first and fetched ahead of the sums.
class ShapeModel {
public:
    void read(std::istream& in) {
        int version = 0;
        dlib::deserialize(version, in);
        if (version != 1) throw dlib::serialization_error("not a shape predictor of version 1");
        std::vector<std::vector<dlib::impl::regression_tree>> forests;
        dlib::deserialize(_initial_shape, in);
        dlib::deserialize(forests, in);
        dlib::deserialize(_anchor_idx, in);
        dlib::deserialize(_deltas, in);
        if (forests.size() != _anchor_idx.size() || forests.size() != _deltas.size()) {
            throw dlib::serialization_error("shape predictor parts disagree");
        }
        const long dims = _initial_shape.size();
        _cascades.clear();
        _cascades.resize(forests.size());
        std::size_t values = 0;
        for (std::size_t c = 0; c < forests.size(); ++c) {
            for (const dlib::impl::regression_tree& tree : forests[c]) {
                if (tree.leaf_values.size() != tree.splits.size() + 1) {
                    throw dlib::serialization_error("shape predictor tree not fully grown");
                }
                for (const dlib::matrix<float, 0, 1>& leaf : tree.leaf_values) {
                    if (leaf.size() != dims) throw dlib::serialization_error("shape predictor leaf of the wrong size");
                }
                values += tree.leaf_values.size() * static_cast<std::size_t>(dims);
            }
        }
        _leaves = LeafBlock(values);
        float* next = _leaves.data();
        for (std::size_t c = 0; c < forests.size(); ++c) {
            Cascade& out = _cascades[c];
            out.leaves = next;
            for (const dlib::impl::regression_tree& tree : forests[c]) {
                out.trees.push_back(
                    {out.splits.size(), static_cast<std::size_t>(next - out.leaves), tree.splits.size()});
                out.splits.insert(out.splits.end(), tree.splits.begin(), tree.splits.end());
                for (const dlib::matrix<float, 0, 1>& leaf : tree.leaf_values) {
                    std::memcpy(next, &leaf(0), static_cast<std::size_t>(dims) * sizeof(float));
                    next += dims;
                }
            }
            for (const dlib::impl::split_feature& s : out.splits) {
                if (s.idx1 >= _deltas[c].size() || s.idx2 >= _deltas[c].size()) {
                    throw dlib::serialization_error("shape predictor split outside its pixels");
                }
            }
            for (unsigned long a : _anchor_idx[c]) {
                if (a >= static_cast<unsigned long>(dims / 2)) {
                    throw dlib::serialization_error("shape predictor anchor outside the shape");
                }
            }
        }
    }

    unsigned long num_parts() const { return static_cast<unsigned long>(_initial_shape.size() / 2); }

    // `ready`: the pixels of the image that may be read; `outside` is set when a pixel of the image beyond
    // them was wanted (its value then is what the image holds there).
    template <typename Image>
    std::vector<dlib::point> operator()(const Image& img, const dlib::rectangle& rect, const dlib::rectangle& ready,
                                        bool& outside) const {
        const long dims = _initial_shape.size();
        dlib::matrix<float, 0, 1> current_shape = _initial_shape;
        std::vector<float> feature_pixel_values;
        std::vector<const float*> chosen;
        const dlib::point_transform_affine tform_to_img = dlib::impl::unnormalizing_tform(rect);
        const dlib::rectangle area = dlib::get_rect(img);
        const dlib::const_image_view<Image> view(img);
        for (std::size_t c = 0; c < _cascades.size(); ++c) {
            const Cascade& cascade = _cascades[c];
            // The feature pixels as dlib's extract_feature_pixel_values finds them.
            const dlib::matrix<float, 2, 2> tform =
                dlib::matrix_cast<float>(dlib::impl::find_tform_between_shapes(_initial_shape, current_shape).get_m());
            const std::vector<dlib::vector<float, 2>>& deltas = _deltas[c];
            const std::vector<unsigned long>& anchors = _anchor_idx[c];
            feature_pixel_values.resize(deltas.size());
            for (std::size_t i = 0; i < deltas.size(); ++i) {
                const dlib::point p = tform_to_img(tform * deltas[i] + dlib::impl::location(current_shape, anchors[i]));
                if (area.contains(p)) {
                    if (!ready.contains(p)) outside = true;
                    feature_pixel_values[i] = dlib::get_pixel_intensity(view[p.y()][p.x()]);
                } else {
                    feature_pixel_values[i] = 0;
                }
            }
            chosen.resize(cascade.trees.size());
            for (std::size_t t = 0; t < cascade.trees.size(); ++t) {
                const Tree& tree = cascade.trees[t];
                const dlib::impl::split_feature* splits = cascade.splits.data() + tree.first_split;
                unsigned long i = 0;
                while (i < tree.splits) {
                    if (feature_pixel_values[splits[i].idx1] - feature_pixel_values[splits[i].idx2] >
                        splits[i].thresh) {
                        i = dlib::impl::left_child(i);
                    } else {
                        i = dlib::impl::right_child(i);
                    }
                }
                const float* leaf = cascade.leaves + tree.first_leaf + (i - tree.splits) * dims;
                for (long k = 0; k < dims; k += 16) __builtin_prefetch(leaf + k);
                chosen[t] = leaf;
            }
            // The leaves added in the trees' order, one sum per value as dlib adds them.
            add_leaves(&current_shape(0), chosen.data(), chosen.size(), dims);
        }
        std::vector<dlib::point> parts(static_cast<std::size_t>(dims / 2));
        for (std::size_t i = 0; i < parts.size(); ++i) parts[i] = tform_to_img(dlib::impl::location(current_shape, i));
        return parts;
    }

private:
    struct Tree {
        std::size_t first_split;
        std::size_t first_leaf;
        unsigned long splits;
    };
    struct Cascade {
        std::vector<Tree> trees;
        std::vector<dlib::impl::split_feature> splits;
        const float* leaves = nullptr;  // in _leaves
    };
    // Every cascade's leaves (some 65 MB) in one block on huge pages where the system gives them: a fit
    // reads some 7,500 leaves scattered over the block, and on small pages most of those reads miss the TLB.
    class LeafBlock {
    public:
        LeafBlock() = default;
        explicit LeafBlock(std::size_t values) {
            constexpr std::size_t kHuge = std::size_t{2} << 20;
            const std::size_t bytes = (std::max<std::size_t>(values, 1) * sizeof(float) + kHuge - 1) / kHuge * kHuge;
            void* p = nullptr;
            if (posix_memalign(&p, kHuge, bytes) != 0) throw std::bad_alloc();
            madvise(p, bytes, MADV_HUGEPAGE);  // advice only: small pages when refused
            _data.reset(static_cast<float*>(p));
        }
        float* data() { return _data.get(); }

    private:
        struct Free {
            void operator()(float* p) const { std::free(p); }
        };
        std::unique_ptr<float, Free> _data;
    };
    LeafBlock _leaves;
    dlib::matrix<float, 0, 1> _initial_shape;
    std::vector<Cascade> _cascades;
    std::vector<std::vector<unsigned long>> _anchor_idx;
    std::vector<std::vector<dlib::vector<float, 2>>> _deltas;
};

namespace {

// dlib's float_spatially_filter_image_separable: the same checks, border and sums (on AVX-512 by our
// kernel, else by dlib's own).
dlib::rectangle separable_filter(const dlib::array2d<float>& in, dlib::array2d<float>& out,
                                 const dlib::matrix<float, 0, 1>& row_filter,
                                 const dlib::matrix<float, 0, 1>& col_filter, dlib::array2d<float>& scratch,
                                 bool add_to) {
    if (in.size() == 0 || row_filter.size() == 0 || col_filter.size() == 0) {
        return dlib::float_spatially_filter_image_separable(in, out, row_filter, col_filter, scratch, add_to);
    }
    out.set_size(in.nr(), in.nc());
    const long first_row = col_filter.size() / 2, first_col = row_filter.size() / 2;
    const long last_row = in.nr() - (col_filter.size() - 1) / 2, last_col = in.nc() - (row_filter.size() - 1) / 2;
    const dlib::rectangle non_border(first_col, first_row, last_col - 1, last_row - 1);
    if (!add_to) dlib::zero_border_pixels(out, non_border);
    scratch.set_size(in.nr(), in.nc());
    const auto view = [](const dlib::array2d<float>& a) {
        return detail::FilterImage{const_cast<float*>(&a[0][0]), a.nr(), a.nc(),
                                   static_cast<long>(dlib::width_step(a) / sizeof(float))};
    };
    detail::FilterImage src = view(in), dst = view(out), tmp = view(scratch);
    if (!detail::separable_filter_avx512(src, dst, tmp, &row_filter(0), row_filter.size(), &col_filter(0),
                                         col_filter.size(), add_to)) {
        return dlib::float_spatially_filter_image_separable(in, out, row_filter, col_filter, scratch, add_to);
    }
    return non_border;
}

template <typename Image>
detail::GreyView grey_view(const Image& img) {
    return {static_cast<const unsigned char*>(dlib::image_data(img)), dlib::num_rows(img), dlib::num_columns(img),
            dlib::width_step(img)};
}

// dlib's apply_filters_to_fhog with the separable filters above.
template <typename Bank>
dlib::rectangle apply_filters(const Bank& w, const dlib::array<dlib::array2d<float>>& feats,
                              dlib::array2d<float>& saliency) {
    if (w.num_separable_filters() > w.filters.size() * std::min(w.filters[0].nr(), w.filters[0].nc()) / 3.0) {
        return dlib::impl::apply_filters_to_fhog(w, feats, saliency);
    }
    dlib::rectangle area;
    saliency.clear();
    dlib::array2d<float> scratch;
    unsigned long i = 0;
    while (i < w.row_filters.size() && w.row_filters[i].size() == 0) ++i;
    for (; i < w.row_filters.size(); ++i) {
        for (unsigned long j = 0; j < w.row_filters[i].size(); ++j) {
            const bool add_to = saliency.size() != 0;
            area = separable_filter(feats[i], saliency, w.row_filters[i][j], w.col_filters[i][j], scratch, add_to);
        }
    }
    if (saliency.size() == 0) {
        saliency.set_size(feats[0].nr(), feats[0].nc());
        dlib::assign_all_pixels(saliency, 0);
    }
    return area;
}

}  // namespace

// dlib's frontal face detector, run as its object_detector runs it (the same feature pyramid, scores,
// order and overlap removal, so the same boxes), its work shared by a team of threads: the features of
// the pyramid's levels, then each filter bank on each level.
class FaceDetector {
public:
    using Scanner = dlib::scan_fhog_pyramid<dlib::pyramid_down<6>>;
    using Detection = std::pair<double, dlib::rectangle>;

    explicit FaceDetector(int threads) : _team(threads) {}

    int levels_scanned = 0;  // by the last call

    // The pixels of each level of the pyramid of an image of `size` (level 0 first).
    std::vector<long> level_areas(cv::Size size) const {
        const Scanner& scanner = _detector.get_scanner();
        dlib::pyramid_down<6> pyr;
        std::vector<long> areas;
        dlib::rectangle rect(0, 0, size.width - 1, size.height - 1);
        do {
            areas.push_back(static_cast<long>(rect.width()) * static_cast<long>(rect.height()));
            rect = pyr.rect_down(rect);
        } while (rect.width() >= scanner.get_min_pyramid_layer_width() &&
                 rect.height() >= scanner.get_min_pyramid_layer_height() &&
                 areas.size() < scanner.get_max_pyramid_levels());
        return areas;
    }

    static constexpr long kSharedArea = 100000;        // pixels from which the team shares the work
    static constexpr unsigned long kSharedLevels = 2;  // levels scanned from which it shares them too

    // Levels `first` to `last` of the pyramid only (all by default): the boxes of the others are left out.
    template <typename Image>
    std::vector<dlib::rectangle> operator()(const Image& img, unsigned long first = 0, unsigned long last = ~0ul) {
        const Scanner& scanner = _detector.get_scanner();
        const auto& fe = scanner.get_feature_extractor();
        const unsigned long width = scanner.get_fhog_window_width();
        const unsigned long height = scanner.get_fhog_window_height();
        const int cell = static_cast<int>(scanner.get_cell_size());
        const int rows_padding = static_cast<int>(height);
        const int cols_padding = static_cast<int>(width);

        // The pyramid's images (as dlib's, each level the one above scaled down by 5/6), then their features.
        dlib::pyramid_down<6> pyr;
        unsigned long levels = 0;
        dlib::rectangle rect = dlib::get_rect(img);
        do {
            rect = pyr.rect_down(rect);
            ++levels;
        } while (rect.width() >= scanner.get_min_pyramid_layer_width() &&
                 rect.height() >= scanner.get_min_pyramid_layer_height() && levels < scanner.get_max_pyramid_levels());
        last = std::min(last, levels - 1);
        first = std::min(first, last);
        levels_scanned = static_cast<int>(last - first + 1);
        _images.resize(levels);
        const auto down = [&](const auto& image, dlib::array2d<unsigned char>& smaller) {
            if (!detail::pyramid_down(grey_view(image), smaller)) pyr(image, smaller);
        };
        for (unsigned long l = 1; l <= last; ++l) {
            if (l == 1) {
                down(img, _images[1]);
            } else {
                down(_images[l - 1], _images[l]);
            }
        }
        if (_feats.max_size() < levels) _feats.set_max_size(levels);
        _feats.set_size(levels);
        // A small image scanned at one level is scanned on the caller alone: handing its few short tasks
        // to the helpers costs about what they save. A window around a followed face scanned at two levels
        // or more (at the scales around its size, or at every scale once it was missed there) is shared.
        const bool shared = static_cast<long>(img.nr()) * img.nc() >= kSharedArea || last - first + 1 >= kSharedLevels;
        const auto run = [&](int tasks, const std::function<void(int)>& task) {
            if (shared) {
                _team.run(tasks, task);
            } else {
                for (int i = 0; i < tasks; ++i) task(i);
            }
        };
        // dlib's features, by our kernel where the processor has AVX-512.
        const auto features = [&](const auto& image, detail::FhogPlanes& feats) {
            if (!detail::extract_fhog(grey_view(image), feats, cell, rows_padding, cols_padding)) {
                fe(image, feats, cell, rows_padding, cols_padding);
            }
        };
        run(static_cast<int>(last - first + 1), [&](int task) {
            const unsigned long l = first + static_cast<unsigned long>(task);
            if (l == 0) {
                features(img, _feats[0]);
            } else {
                features(_images[l], _feats[l]);
            }
        });

        // Each bank on each level, the largest levels first.
        const unsigned long banks = _detector.num_detectors();
        const unsigned long box_w = width - 2 * scanner.get_padding();
        const unsigned long box_h = height - 2 * scanner.get_padding();
        _found.resize(banks * levels);
        for (auto& level : _found) level.clear();
        run(static_cast<int>(banks * (last - first + 1)), [&](int task) {
            const unsigned long l = first + static_cast<unsigned long>(task) / banks;
            const unsigned long d = static_cast<unsigned long>(task) % banks;
            const double thresh = _detector.get_processed_w(d).w(scanner.get_num_dimensions());
            std::vector<Detection>& dets = _found[d * levels + l];
            dets.clear();
            dlib::array2d<float> saliency;
            const dlib::rectangle area =
                apply_filters(_detector.get_processed_w(d).get_detect_argument(), _feats[l], saliency);
            dlib::pyramid_down<6> up;
            for (long r = area.top(); r <= area.bottom(); ++r) {
                for (long c = area.left(); c <= area.right(); ++c) {
                    if (saliency[r][c] >= thresh) {
                        const dlib::rectangle box = fe.feats_to_image(
                            dlib::centered_rect(dlib::point(c, r), box_w, box_h), cell, rows_padding, cols_padding);
                        dets.push_back(std::make_pair(saliency[r][c], up.rect_up(box, l)));
                    }
                }
            }
        });

        // Per bank, its levels in order, sorted by score as dlib sorts them; then the banks' detections
        // by confidence, each kept unless it overlaps one kept before.
        std::vector<dlib::rect_detection> found;
        std::vector<Detection> dets;
        for (unsigned long d = 0; d < banks; ++d) {
            dets.clear();
            for (unsigned long l = 0; l < levels; ++l) {
                const std::vector<Detection>& level = _found[d * levels + l];
                dets.insert(dets.end(), level.begin(), level.end());
            }
            std::sort(dets.rbegin(), dets.rend(), dlib::impl::compare_pair_rect);
            const double thresh = _detector.get_processed_w(d).w(scanner.get_num_dimensions());
            for (const auto& [score, box] : dets) found.push_back({score - thresh, d, box});
        }
        if (banks > 1) std::sort(found.rbegin(), found.rend());
        const dlib::test_box_overlap& overlaps = _detector.get_overlap_tester();
        std::vector<dlib::rectangle> kept;
        for (const dlib::rect_detection& f : found) {
            const bool covered =
                std::any_of(kept.begin(), kept.end(), [&](const dlib::rectangle& k) { return overlaps(k, f.rect); });
            if (!covered) kept.push_back(f.rect);
        }
        return kept;
    }

private:
    // dlib decodes its built-in detector anew on every call, a costly step: once per process, then copied.
    static const dlib::frontal_face_detector& built_in() {
        static const dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
        return detector;
    }
    dlib::frontal_face_detector _detector = built_in();
    TaskTeam _team;
    std::vector<dlib::array2d<unsigned char>> _images;  // levels 1 and below (level 0 is the image)
    dlib::array<dlib::array<dlib::array2d<float>>> _feats;
    std::vector<std::vector<Detection>> _found;  // per bank and level
};

namespace {

// A shape model read once per file while anyone holds it: the eye modes' two landmarkers share it.
std::shared_ptr<const ShapeModel> shared_shape_model(const fs::path& model_path) {
    static std::mutex mutex;
    static std::map<fs::path, std::weak_ptr<const ShapeModel>> loaded;
    std::error_code ec;
    fs::path key = fs::weakly_canonical(model_path, ec);
    if (ec) key = model_path;
    std::lock_guard lock(mutex);
    if (std::shared_ptr<const ShapeModel> model = loaded[key].lock()) return model;
    // A model in a models folder with a checksum table (the data folder's) must match its pinned value, and
    // is read through the descriptor its check read.
    std::unique_ptr<std::streambuf> file;
    if (fs::exists(model_path.parent_path().parent_path() / "SHA256SUMS")) {
        std::optional<CheckedModelFile> checked;
        try {
            checked.emplace(model_path);
        } catch (const Error& e) {
            throw RuntimeError(install_hint(model_path) + " (" + e.what() + ")");
        }
        const int fd = ::dup(checked->fd());
        if (fd < 0) throw RuntimeError(install_hint(model_path));
        file = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in | std::ios::binary);
    } else {
        auto plain = std::make_unique<std::filebuf>();
        if (!plain->open(model_path, std::ios::in | std::ios::binary)) throw RuntimeError(install_hint(model_path));
        file = std::move(plain);
    }
    std::istream in(file.get());
    auto model = std::make_shared<ShapeModel>();
    try {
        model->read(in);
    } catch (const std::exception&) {
        throw RuntimeError(install_hint(model_path));
    }
    if (model->num_parts() != static_cast<unsigned long>(kShapePoints)) throw RuntimeError(install_hint(model_path));
    loaded[key] = model;
    return model;
}

}  // namespace

struct FaceLandmarker::Models {
    Models(int threads, std::shared_ptr<const ShapeModel> shape) : detector(threads), predictor(std::move(shape)) {}
    FaceDetector detector;
    std::shared_ptr<const ShapeModel> predictor;
};

std::filesystem::path shape_model_path() { return data_dir() / "ml_models" / "head" / kShapeModelFile; }

cv::Mat grey_at_width(const cv::Mat& bgr, int width) {
    if (bgr.empty() || bgr.type() != CV_8UC3) throw ValueError("face preparation expects an 8-bit BGR image");
    if (width < 1) throw ValueError("face preparation needs a width of at least 1, got " + std::to_string(width));
    const int height = static_cast<int>(static_cast<long long>(bgr.rows) * width / bgr.cols);
    if (height < 1) throw ValueError("face preparation: the image is too flat for the width " + std::to_string(width));
    const stage_times::Scope stage("crop and warp");
    cv::Mat grey;
    if (width == bgr.cols && height == bgr.rows) {
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);  // the camera's width: no copy to resize to itself
    } else {
        cv::Mat resized;
        cv::resize(bgr, resized, cv::Size(width, height), 0, 0, cv::INTER_AREA);
        cv::cvtColor(resized, grey, cv::COLOR_BGR2GRAY);
    }
    return grey;
}

cv::Mat prepare_grey(const cv::Mat& bgr, int width) {
    const cv::Mat grey = grey_at_width(bgr, width);
    const stage_times::Scope stage("crop and warp");
    Equaliser equaliser(kClipLimit, kTiles);
    equaliser.reset(grey);
    return equaliser.whole();
}

FaceLandmarker::FaceLandmarker(const std::filesystem::path& model_path, SearchOptions options)
    : _models(std::make_unique<Models>(std::max(1, options.search_threads), shared_shape_model(model_path))),
      _options(options) {}

FaceLandmarker::~FaceLandmarker() = default;

std::vector<cv::Rect> FaceLandmarker::detect(const cv::Mat& grey) { return _detect(grey, 0, ~0ul); }

std::vector<cv::Rect> FaceLandmarker::_detect(const cv::Mat& grey, unsigned long first, unsigned long last) {
    check_grey(grey);
    const stage_times::Scope stage("face detector");
    dlib::cv_image<unsigned char> image(grey);
    const std::vector<dlib::rectangle> found = _models->detector(image, first, last);
    _levels_scanned += _models->detector.levels_scanned;
    std::vector<cv::Rect> boxes;
    boxes.reserve(found.size());
    for (const auto& r : found) boxes.push_back(to_rect(r));
    return boxes;
}

FaceShape FaceLandmarker::fit(const cv::Mat& grey, const cv::Rect& face) const {
    check_grey(grey);
    return _fit(grey, face, nullptr);
}

FaceShape FaceLandmarker::_fit(const cv::Mat& grey, const cv::Rect& face, Equaliser* equaliser) const {
    const stage_times::Scope stage("face 68 points");
    dlib::cv_image<unsigned char> image(grey);
    const dlib::rectangle box(face.x, face.y, face.x + face.width - 1, face.y + face.height - 1);
    dlib::rectangle ready = dlib::get_rect(image);
    if (equaliser) {
        // The fit reads pixels around the face's points, which stay near the box: a margin of half the
        // box is made ready, and the whole image only for a fit that wanted a pixel beyond it.
        const int mx = face.width / 2, my = face.height / 2;
        const cv::Rect near(face.x - mx, face.y - my, face.width + 2 * mx, face.height + 2 * my);
        const stage_times::Scope equalising("crop and warp");
        equaliser->at_least(near);
        const cv::Rect r = near & cv::Rect(0, 0, grey.cols, grey.rows);
        ready = dlib::rectangle(r.x, r.y, r.x + r.width - 1, r.y + r.height - 1);
    }
    bool outside = false;
    std::vector<dlib::point> shape = (*_models->predictor)(image, box, ready, outside);
    if (outside) {
        {
            const stage_times::Scope equalising("crop and warp");
            equaliser->whole();
        }
        shape = (*_models->predictor)(image, box, dlib::get_rect(image), outside);
    }
    FaceShape points;
    for (int i = 0; i < kShapePoints; ++i) {
        const dlib::point& p = shape[static_cast<std::size_t>(i)];
        points[static_cast<std::size_t>(i)] = cv::Point(static_cast<int>(p.x()), static_cast<int>(p.y()));
    }
    return points;
}

std::optional<cv::Rect> FaceLandmarker::search_near(const cv::Mat& grey, const cv::Rect& previous,
                                                    double margin_fraction, double face_size, double size_range) {
    // A window around the face, shrunk so that the face is about `face_size` pixels wide: the detector
    // then scans a small image instead of the whole frame.
    const int size = std::max(previous.width, previous.height);
    if (size < 1) return std::nullopt;
    const int margin = static_cast<int>(std::lround(size * margin_fraction));
    cv::Rect window(previous.x - margin, previous.y - margin, previous.width + 2 * margin,
                    previous.height + 2 * margin);
    // Snap the scale to a level of the detector's own image pyramid (steps of 5/6), so that the box
    // found comes out in the sizes the whole-image search gives.
    double scale = 1.0;
    while (size * scale * 5.0 / 6.0 >= face_size) scale *= 5.0 / 6.0;
    // Align the window on the scaled cell grid (8 pixels) of the whole image.
    const int cell = std::max(1, static_cast<int>(std::lround(8.0 / scale)));
    window.x = std::max(0, window.x - ((window.x % cell) + cell) % cell);
    window.y = std::max(0, window.y - ((window.y % cell) + cell) % cell);
    window &= cv::Rect(0, 0, grey.cols, grey.rows);
    const cv::Size scaled(static_cast<int>(window.width * scale), static_cast<int>(window.height * scale));
    if (scaled.width < 80 || scaled.height < 80) return std::nullopt;  // below the detector's window
    _ready(window);
    cv::Mat small;
    if (scale < 1.0) {
        const stage_times::Scope stage("crop and warp");
        small = resize_area(grey(window), scaled);
    } else {
        small = grey(window);
    }
    // The pyramid's levels whose boxes (80 pixels on level 0, 6/5 larger per level) are within
    // `size_range` of the face's scaled size.
    unsigned long first = 0, last = ~0ul;
    if (size_range > 1.0) {
        const double level = std::log(size * scale / 80.0) / std::log(1.2);
        const double spread = std::log(size_range) / std::log(1.2);
        first = static_cast<unsigned long>(std::max(0.0, std::ceil(level - spread - 1e-9)));
        last = static_cast<unsigned long>(std::max(0.0, std::floor(level + spread + 1e-9)));
    }
    const std::vector<cv::Rect> near = _detect(small, first, last);
    if (near.empty()) return std::nullopt;
    const cv::Rect& r = near.front();
    return cv::Rect(window.x + static_cast<int>(std::lround(r.x / scale)),
                    window.y + static_cast<int>(std::lround(r.y / scale)),
                    static_cast<int>(std::lround(r.width / scale)), static_cast<int>(std::lround(r.height / scale)));
}

std::optional<cv::Rect> FaceLandmarker::search_whole(const cv::Mat& grey) {
    _ready(cv::Rect(0, 0, grey.cols, grey.rows));
    const int parts = std::max(1, _options.whole_image_parts);
    if (_searched_whole && !_at_once && parts > 1) {
        // The part of the largest faces (the pyramid's smaller levels) on every other call, the others in
        // turn between.
        const int call = _next_part++;
        const int part = call % 2 == 0 ? parts - 1 : (call / 2) % std::max(1, parts - 1);
        const std::vector<cv::Rect> all = search_part(grey, part);
        if (all.empty()) return std::nullopt;
        return all.front();
    }
    _searched_whole = true;
    const int every = _options.full_search_every;
    const bool full = every > 0 && (_calls_without_face < every || _calls_without_face % every == 0);
    const bool reduced = _options.whole_image_scale < 1.0 && !full;
    if (!reduced) {
        const std::vector<cv::Rect> all = detect(grey);
        if (all.empty()) return std::nullopt;
        return all.front();
    }
    const double scale = _options.whole_image_scale;
    const cv::Size scaled(static_cast<int>(grey.cols * scale), static_cast<int>(grey.rows * scale));
    if (scaled.width < 80 || scaled.height < 80) return std::nullopt;
    const cv::Mat small = resize_area(grey, scaled);
    const std::vector<cv::Rect> found = detect(small);
    if (found.empty()) return std::nullopt;
    const cv::Rect& r = found.front();
    const cv::Rect coarse(static_cast<int>(std::lround(r.x / scale)), static_cast<int>(std::lround(r.y / scale)),
                          static_cast<int>(std::lround(r.width / scale)),
                          static_cast<int>(std::lround(r.height / scale)));
    // The full-resolution box of that face, as the whole-image search would give it.
    if (auto fine = search_near(grey, coarse, _options.window_margin, _options.tracked_face_size)) return fine;
    return coarse;
}

std::vector<cv::Rect> FaceLandmarker::search_part(const cv::Mat& grey, int part) {
    // Each level goes to the part its middle falls in when the levels' pixels are laid end to end.
    const int parts = std::max(1, _options.whole_image_parts);
    const std::vector<long> areas = _models->detector.level_areas(grey.size());
    long total = 0;
    for (long a : areas) total += a;
    unsigned long first = ~0ul, last = 0;
    long before = 0;
    for (std::size_t l = 0; l < areas.size(); ++l) {
        const long middle = before + areas[l] / 2;
        before += areas[l];
        const int in = std::min(parts - 1, static_cast<int>(middle * parts / std::max(1l, total)));
        if (in != part) continue;
        first = std::min(first, static_cast<unsigned long>(l));
        last = static_cast<unsigned long>(l);
    }
    if (first == ~0ul) return {};
    return _detect(grey, first, last);
}

std::optional<cv::Rect> FaceLandmarker::predicted_box() const {
    if (!_previous) return std::nullopt;
    cv::Rect box = *_previous;
    // The face keeps moving as its landmarks moved between the last two calls.
    if (_centre[0] && _centre[1]) {
        const cv::Point2d step = *_centre[0] - *_centre[1];
        box.x += static_cast<int>(std::lround(step.x));
        box.y += static_cast<int>(std::lround(step.y));
    }
    return box;
}

cv::Mat FaceLandmarker::_box_picture(const cv::Mat& grey, const cv::Rect& box) {
    const cv::Rect inside = box & cv::Rect(0, 0, grey.cols, grey.rows);
    if (inside.width < 16 || inside.height < 16) return {};
    _ready(inside);
    const stage_times::Scope stage("crop and warp");
    return resize_area(grey(inside), cv::Size(16, 16));
}

bool FaceLandmarker::_hold_box(const cv::Mat& grey) {
    if (!_confirmed || !_last_shape || !_previous || _confirmed->held >= _options.hold_box_frames ||
        _confirmed->spread <= 0 || _confirmed->picture.empty()) {
        return false;
    }
    const Confirmed& c = *_confirmed;
    double moved = 0;  // the points' mean distance from theirs at the confirmation: a move or a new expression
    for (int i = 0; i < kShapePoints; ++i) moved += cv::norm((*_last_shape)[i] - c.shape[i]);
    moved /= kShapePoints;
    if (moved > _options.hold_box_motion * c.spread || std::abs(_spread / c.spread - 1.0) > _options.hold_box_scale) {
        return false;
    }
    const cv::Mat now = _box_picture(grey, *_previous);
    if (now.empty()) return false;
    const double change = cv::norm(now, c.picture, cv::NORM_L1) / (16.0 * 16.0);
    return change <= _options.hold_box_change;
}

void FaceLandmarker::reset_tracking() {
    _confirmed.reset();
    _last_shape.reset();
    _previous.reset();
    _centre[0].reset();
    _centre[1].reset();
    _calls_without_face = 0;
    _lost.reset();
    _lost_calls = 0;
    _searched_whole = false;
    _next_part = 0;
}

std::optional<FaceLandmarker::Face> FaceLandmarker::find_first(const cv::Mat& grey) {
    return _find_first(grey, nullptr);
}

std::optional<FaceLandmarker::Face> FaceLandmarker::find_first(Equaliser& equalised,
                                                               const std::vector<cv::Rect>* faces_elsewhere) {
    _equaliser = &equalised;
    try {
        std::optional<Face> face = _find_first(equalised.image(), faces_elsewhere);
        _equaliser = nullptr;
        return face;
    } catch (...) {
        _equaliser = nullptr;
        throw;
    }
}

void FaceLandmarker::_ready(const cv::Rect& rect) {
    if (!_equaliser) return;
    const stage_times::Scope stage("crop and warp");
    _equaliser->at_least(rect);
}

std::optional<FaceLandmarker::Face> FaceLandmarker::find_first(const cv::Mat& grey,
                                                               const std::vector<cv::Rect>& faces_elsewhere) {
    return _find_first(grey, &faces_elsewhere);
}

std::optional<FaceLandmarker::Face> FaceLandmarker::_find_first(const cv::Mat& grey,
                                                                const std::vector<cv::Rect>* faces_elsewhere) {
    check_grey(grey);
    std::optional<cv::Rect> box;
    _last_found = Found::none;
    _levels_scanned = 0;
    const bool held = _options.track_previous_face && _previous && _hold_box(grey);
    if (held) {
        box = _previous;
        _last_found = Found::held;
        ++_confirmed->held;
    } else if (_options.track_previous_face && _previous) {
        if (const auto predicted = _options.follow_landmarks ? predicted_box() : std::nullopt) {
            box = search_near(grey, *predicted, _options.follow_margin, _options.follow_face_size,
                              _options.follow_size_range);
        }
        if (box) {
            _last_found = Found::followed;
        } else {
            box = search_near(grey, *_previous, _options.window_margin, _options.tracked_face_size);
            if (box) _last_found = Found::near_previous;
        }
    }
    if (!box && faces_elsewhere) {
        for (const cv::Rect& other : *faces_elsewhere) {
            box = search_near(grey, other, _options.window_margin, _options.tracked_face_size);
            if (box) break;
        }
        if (box) _last_found = Found::near_found_elsewhere;
    } else if (!box && !_options.track_previous_face) {
        _ready(cv::Rect(0, 0, grey.cols, grey.rows));
        const std::vector<cv::Rect> all = detect(grey);
        if (!all.empty()) {
            box = all.front();
            _last_found = Found::whole_image;
        }
    } else if (!box && (!_previous || _options.whole_image_parts <= 1)) {
        if (_lost && _lost_calls < _options.lost_face_calls) {
            box = search_near(grey, *_lost, _options.window_margin, _options.tracked_face_size,
                              _options.follow_size_range);
            if (box) _last_found = Found::near_previous;
        }
        if (!box) {
            box = search_whole(grey);
            if (box) _last_found = Found::whole_image;
        }
    }
    if (!box) {
        if (_previous) {
            _lost = _previous;
            _lost_calls = 0;
        } else if (_lost) {
            ++_lost_calls;
        }
        _confirmed.reset();
        _last_shape.reset();
        _previous.reset();
        _centre[0].reset();
        _centre[1].reset();
        ++_calls_without_face;
        return std::nullopt;
    }
    if (!held && _previous && _confirmed && _options.keep_box_within > 0 &&
        (_last_found == Found::followed || _last_found == Found::near_previous)) {
        // The detector confirms the face about where it was followed: the followed box stays, so that the
        // points do not move with the detector's steps.
        const cv::Rect& own = *_previous;
        const double within = _options.keep_box_within * own.width;
        const double dx = (box->x + box->width / 2.0) - (own.x + own.width / 2.0);
        const double dy = (box->y + box->height / 2.0) - (own.y + own.height / 2.0);
        if (std::abs(dx) <= within && std::abs(dy) <= within && std::abs(box->width - own.width) <= within) box = own;
    }
    _calls_without_face = 0;
    _lost.reset();
    _previous = box;
    Face face{*box, _fit(grey, *box, _equaliser)};
    cv::Point2d centre(0, 0);
    for (const cv::Point& p : face.shape) centre += cv::Point2d(p);
    centre *= 1.0 / kShapePoints;
    double spread = 0;
    for (const cv::Point& p : face.shape) spread += cv::norm(cv::Point2d(p) - centre);
    spread /= kShapePoints;
    _centre[1] = _centre[0];
    _centre[0] = centre;
    _spread = spread;
    _last_shape = face.shape;
    if (!held)
        _confirmed =
            Confirmed{face.shape, spread, 0, _options.hold_box_frames > 0 ? _box_picture(grey, *box) : cv::Mat()};
    return face;
}

}  // namespace gestrel::face
