/*
 * Decides which records may be written and makes their outside text fit for one log line.
 * Admission first closes the windows that have run out, then checks three budgets (source, kind,
 * total) and counts the record as either written or left out. Windows end only when a call comes
 * in, so the report on a flood waits for the next record of any kind.
 */
#include "engine/util/record_limiter.h"

#include <algorithm>

#include <boost/asio/ip/address_v6.hpp>

namespace wexo::log {

// The limit is tested before each character and an escape is written whole, so the output may pass
// it by a few bytes before the note is added.
std::string safe_record_text(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), limit) + 16);
  std::size_t i = 0;
  for (; i < text.size() && out.size() < limit; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // Two hex digits, high half first: byte 0x1B becomes \x1b.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F): NEL breaks lines, CSI drives terminals.
      auto d = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[d >> 4];
      out += kHex[d & 15];
    } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (i < text.size()) {
    // Cut at a character boundary, so the rest of the line stays readable UTF-8.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    // A complete multi-byte character at the end goes as well: once its continuation bytes are
    // removed, its lead byte must follow.
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += "…（已截断，原长 " + std::to_string(text.size()) + " 字节）";
  }
  return out;
}

std::string record_source(const boost::asio::ip::address& a) {
  if (a.is_loopback()) return "本机";
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    // Unwrapped first, so that a mapped loopback address counts as loopback and mapped IPv4 hosts
    // do not all fall into one /64.
    if (v6.is_v4_mapped()) {
      return record_source(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    }
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return a.to_string();
}

// The caller holds mutex_. A kind's window starts with its first record, while the total has a
// window of its own.
void RecordLimiter::end_windows(Clock::time_point now, std::vector<LeftOut>& ended) {
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    Kind& k = it->second;
    if (now - k.start < shares_.window) {
      ++it;
      continue;
    }
    if (k.left_out != 0) {
      LeftOut l{it->first, k.left_out, 0, {}, 0};
      for (const auto& [source, s] : k.sources) {
        if (s.left_out == 0) continue;
        ++l.sources;
        if (s.left_out > l.top_count) {
          l.top_count = s.left_out;
          l.top_source = source;
        }
      }
      ended.push_back(std::move(l));
    }
    it = kinds_.erase(it);
  }
  if (now - total_start_ >= shares_.window) {
    total_start_ = now;
    total_written_ = 0;
  }
}

void RecordLimiter::clear() {
  std::lock_guard lock(mutex_);
  kinds_.clear();
  total_start_ = {};
  total_written_ = 0;
}

RecordLimiter::Verdict RecordLimiter::admit(std::string_view kind, std::string_view source,
                                            Clock::time_point now) {
  Verdict v;
  std::lock_guard lock(mutex_);
  end_windows(now, v.ended);
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Kind{now, 0, 0, {}}).first;
  Kind& k = it->second;
  auto s = k.sources.find(std::string(source));
  if (s == k.sources.end()) {
    // A spoofing flood of many addresses: the ones past the cap are counted together.
    std::string key = k.sources.size() < shares_.max_sources ? std::string(source) : "其他来源";
    // When the shared key exists already, try_emplace returns that entry and its counts carry on.
    s = k.sources.try_emplace(std::move(key)).first;
  }
  // With the default shares, a source's first 10 records of a kind are written and the 11th is
  // left out. Records left out use up no budget.
  if (s->second.written >= shares_.per_source || k.written >= shares_.per_kind ||
      total_written_ >= shares_.total) {
    ++s->second.left_out;
    // The old count is compared, so this is true for just the first record left out in the window.
    v.cut_begins = k.left_out++ == 0;
    return v;
  }
  ++s->second.written;
  ++k.written;
  ++total_written_;
  v.write = true;
  return v;
}

}  // namespace wexo::log
