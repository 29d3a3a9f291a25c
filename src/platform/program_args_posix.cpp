/*
 * Copies the argc entries of argv into strings, byte for byte.
 */
#include "platform/program_args.h"

namespace veltroy {

std::vector<std::string> ProgramArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace veltroy
