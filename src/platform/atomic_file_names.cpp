/*
 * Recognises the atomic writer's temporary names by strict parsing, yielding the process id
 * inside, or 0.
 */
#include "platform/atomic_file_names.h"

#include "platform/atomic_file.h"

namespace veltroy {

long WriterTemporaryNamePid(const std::string& name) {
  constexpr size_t nPrefix = sizeof(kWriterTempPrefix) - 1;
  if (name.compare(0, nPrefix, kWriterTempPrefix) != 0) return 0;
  size_t i = nPrefix;
  long pid = 0;
  size_t digits = 0;
  // At most ten digits are taken, so a 64-bit long cannot overflow; an eleventh digit fails the
  // dash test below.
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 10; ++i, ++digits)
    pid = pid * 10 + (name[i] - '0');
  if (digits == 0 || i >= name.size() || name[i] != '-' || ++i >= name.size()) return 0;
  for (; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return 0;
  return pid;
}

bool IsWriterTemporaryName(const std::string& strName) { return WriterTemporaryNamePid(strName) > 0; }

}  // namespace veltroy
