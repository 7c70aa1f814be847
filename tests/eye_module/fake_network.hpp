/*
 * Answers inference calls in tests with whatever a supplied function makes of the inputs. The log
 * of calls sits behind a shared pointer, so a test can hand the network to an owner and still read
 * what came in. Helpers build a network that returns the same list of face detections on each
 * call.
 */
#pragma once
// A network for tests: fixed port descriptions, every input recorded, outputs from a function of the
// inputs.
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "pose3d/inference_network.hpp"

namespace gestrel::test {

class FakeNetwork : public InferenceNetwork {
public:
    using Answer = std::function<NamedArrays(const NamedArrays&)>;
    FakeNetwork(std::vector<PortInfo> inputs, std::vector<PortInfo> outputs, Answer answer)
        : _inputs(std::move(inputs)), _outputs(std::move(outputs)), _answer(std::move(answer)) {}
    const std::vector<PortInfo>& inputs() const override { return _inputs; }
    const std::vector<PortInfo>& outputs() const override { return _outputs; }
    void reshape(const std::map<std::string, std::vector<std::int64_t>>&) override {}
    NamedArrays infer(const NamedArrays& inputs) override {
        // Logged before the answer runs, so a call whose answer throws still shows up.
        received->push_back(inputs);
        return _answer(inputs);
    }
    std::shared_ptr<std::vector<NamedArrays>> received = std::make_shared<std::vector<NamedArrays>>();

private:
    std::vector<PortInfo> _inputs;
    std::vector<PortInfo> _outputs;
    Answer _answer;
};

// The network and a handle on what it received.
inline std::pair<std::unique_ptr<FakeNetwork>, std::shared_ptr<std::vector<NamedArrays>>> fake_network(
    std::vector<PortInfo> inputs, std::vector<PortInfo> outputs, FakeNetwork::Answer answer) {
    auto net = std::make_unique<FakeNetwork>(std::move(inputs), std::move(outputs), std::move(answer));
    // The handle is copied while net still owns the network; after the move below net is null.
    auto received = net->received;
    return {std::move(net), received};
}

// Each row must hold 7 floats, because the shape comes from the row count alone: 2 rows give {1,
// 1, 2, 7} and need 14 values.
inline NamedArrays face_rows(std::vector<std::vector<float>> rows) {
    NdArray out{{1, 1, static_cast<std::int64_t>(rows.size()), 7}, {}};
    for (const auto& r : rows) out.data.insert(out.data.end(), r.begin(), r.end());
    return {{"detection_out", out}};
}

// The port declares 200 rows, but an answer has only as many as were given.
inline std::unique_ptr<FakeNetwork> fake_face_network(std::vector<std::vector<float>> rows) {
    return std::make_unique<FakeNetwork>(std::vector<PortInfo>{{"data", {1, 3, 300, 300}}},
                                         std::vector<PortInfo>{{"detection_out", {1, 1, 200, 7}}},
                                         [rows](const NamedArrays&) { return face_rows(rows); });
}

}  // namespace gestrel::test
