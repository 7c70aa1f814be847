#pragma once
// The model runtime of the program for OpenVINO IR networks: the project's own IR interpreter
// (nn::Interpreter) behind the InferenceNetwork interface.
namespace gestrel {

// Installs the IR reader as the network reader (threads: worker threads per network).
void install_ir_network_reader(int threads = 2);

}  // namespace gestrel
