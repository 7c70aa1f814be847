#pragma once
// The model runtime of the program for OpenVINO IR networks: the project's own IR interpreter
// (nn::Interpreter) behind the InferenceNetwork interface.
#include <filesystem>

namespace gestrel {

// Installs the IR reader as the network reader (threads: worker threads per network). A model whose
// folder's parent holds a "SHA256SUMS" table (the shipped models: ml_models/<folder>/<file>) is checked
// against it before loading; a model in a folder of its own (a user's, e.g. ml_models/eye/public/<name>/)
// is loaded unchecked, and its user checks its interface.
void install_ir_network_reader(int threads = 2);

// True for the models of the data folder's ml_models/<folder>/ and for any model whose folder's parent
// holds a "SHA256SUMS" table.
bool has_pinned_checksums(const std::filesystem::path& model);

}  // namespace gestrel
