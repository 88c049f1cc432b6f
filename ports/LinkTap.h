#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

// Every burst that crosses a link (the serial port, a network printer's connection), for the
// one watcher the program may have: the window's monitor or the command line's --monitor.
// The links call TapLink on their own threads as bytes go out and come in. The watcher must
// take the burst fast and never block: it runs in the middle of a job.
enum class TBurstWay { Sent, Received };
// `bytes` is the burst, or its first bytes when a long one came in pieces: `length` is its size.
// `what` is what the link made of a received burst: the answers it placed (AnswerWhat).
using TLinkTap = std::function<void(std::string_view port, TBurstWay way, std::string_view bytes,
                                    std::size_t length, std::string_view what)>;

// Null: nobody watches, and a link pays one atomic load per burst. A link that took the watcher
// before it was replaced may still be in it: the links hold it (a shared_ptr) for each call, so
// its owner waits until it holds the only reference left before the watcher may go.
void SetLinkTap(std::shared_ptr<const TLinkTap> tap);
bool LinkTapped();

void TapLink(std::string_view port, TBurstWay way, std::string_view bytes,
             std::string_view what = {});
// The first `length` bytes of iov[0..count), as one burst; a watcher sees at least the first
// kTapPiece of them.
inline constexpr std::size_t kTapPiece = 4096;
void TapLink(std::string_view port, TBurstWay way, const iovec* iov, int count, std::size_t length);
