#include "server/front/clients/line_codec.h"

#include <cstring>

void CLineCodec::Overflow(LineState& state) {
  state.partial.reset();
  state.discarding = true;
  state.discard_cr = false;
}

CLineCodec::Step CLineCodec::Next(LineState& state, const char* data, size_t size, size_t* pos,
                                  CutLine* line) {
  while (*pos < size) {
    if (state.discarding) {
      for (; *pos < size; ++*pos) {
        const char c = data[*pos];
        if (c == '\n' && state.discard_cr) {
          state.discarding = false;
          ++*pos;
          break;
        }
        state.discard_cr = (c == '\r');
      }
      continue;
    }

    // Everything before the next LF is ordinary line bytes.
    const void* lf = std::memchr(data + *pos, '\n', size - *pos);
    const size_t end = lf ? static_cast<const char*>(lf) - data : size;
    const size_t run = end - *pos;
    const size_t room = kLineBytes - (state.partial ? state.partial->size() : 0);
    if (run > room) {
      *pos += room;
      Overflow(state);
      return Step::kOverflow;
    }
    if (lf == nullptr) {
      if (!state.partial) state.partial.reset(new std::string());
      state.partial->append(data + *pos, run);
      *pos = end;
      return Step::kDone;
    }
    // A line that lies whole in this delivery is used where it is; one that
    // began in an earlier delivery is completed in the state.
    const char* text = data + *pos;
    size_t len = run;
    if (state.partial) {
      state.partial->append(text, run);
      text = state.partial->data();
      len = state.partial->size();
    }
    *pos = end;
    if (len > 0 && text[len - 1] == '\r') {
      ++*pos;
      line->data = text;
      line->size = len - 1;
      line->holder = std::move(state.partial);
      return Step::kLine;
    }
    if (len == kLineBytes) {
      Overflow(state);
      return Step::kOverflow;
    }
    // A bare LF is an ordinary line byte.
    if (!state.partial) state.partial.reset(new std::string(text, len));
    state.partial->push_back('\n');
    ++*pos;
  }
  return Step::kDone;
}
