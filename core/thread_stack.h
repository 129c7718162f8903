// The calling thread's stack below its current frame. What finished calls
// left there (the last block a cipher opened, a serializer's buffer) stays in
// those pages until deeper calls write over it: no free zeroes a stack, and a
// thread that waits, or has ended and whose stack the C library keeps for the
// next thread, keeps it for good.
//
//   discard_stack_below_caller();  // the pages come back as zeros when next used
#pragma once

namespace zuvo {

// Hands the pages of the calling thread's stack that lie below the caller's
// frame back to the kernel (they read as zeros from then on) and zeroes the
// few between that frame and them by hand. A stack whose bounds cannot be
// read is left as it is, and so is every stack when the caller's frame lies
// outside the thread's own (it runs on a stack of another's making).
void discard_stack_below_caller() noexcept;

}  // namespace zuvo
