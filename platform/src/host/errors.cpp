// How a failed host call reads in DOS terms: the one table of host errors
// to DOS error and critical-error codes.
#include <cerrno>

#include "host/host.h"
#include "platform/dos.h"

namespace host {
namespace {

DosFailure fail(uint16_t error) { return {error, -1, false}; }
DosFailure critical(uint8_t code, bool writing) { return {dos::kOk, code, writing}; }

}  // namespace

DosFailure dosFailure(int error, bool writing, bool lastComponent) {
  switch (error) {
    case ENOENT: return fail(lastComponent ? dos::kFileNotFound : dos::kPathNotFound);
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return fail(dos::kPathNotFound);
    case EMFILE:
    case ENFILE: return fail(dos::kTooManyOpenFiles);
    case ENOMEM:
    case E2BIG:
    case EAGAIN: return fail(dos::kNotEnoughMemory);
    case ENOEXEC: return fail(dos::kBadFormat);
    case EXDEV: return fail(dos::kNotSameDevice);
    case EBADF: return fail(dos::kInvalidHandle);
    case EROFS: return critical(dos::kCritWriteProtect, true);
    case EIO: return critical(writing ? dos::kCritWriteFault : dos::kCritReadFault, writing);
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM: return critical(dos::kCritNotReady, writing);
    default: return fail(dos::kAccessDenied);  // EACCES, EPERM, EISDIR, EEXIST, ENOTEMPTY, ...
  }
}

bool isDiskFull(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

}  // namespace host
