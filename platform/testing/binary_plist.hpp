#pragma once
// Test helper: binary property lists of nothing but arrays, laid out by hand, for documents
// no writer would make (deep chains, shared references, cycles, dangling references).

#include <cstdint>
#include <string>
#include <vector>

namespace zavel::testing {

// Object i is an array of references to the objects listed at i; object 0 is the root.
// References and offsets are four bytes wide.
inline std::string binaryArrays(const std::vector<std::vector<std::uint32_t>>& objects) {
  std::string out = "bplist00";
  const auto put = [&out](std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
  };
  std::vector<std::uint64_t> offsets;
  for (const auto& refs : objects) {
    offsets.push_back(out.size());
    if (refs.size() < 15) {
      out.push_back(static_cast<char>(0xA0 | refs.size()));
    } else {
      out.push_back(static_cast<char>(0xAF));
      out.push_back(static_cast<char>(0x12));
      put(refs.size(), 4);
    }
    for (const std::uint32_t ref : refs) put(ref, 4);
  }
  const std::uint64_t table = out.size();
  for (const std::uint64_t offset : offsets) put(offset, 4);
  out.append(6, '\0');
  out.push_back(4);  // offset size
  out.push_back(4);  // reference size
  put(objects.size(), 8);
  put(0, 8);  // root
  put(table, 8);
  return out;
}

// A chain of `depth` arrays, each holding the next; the last is empty.
inline std::string binaryArrayChain(std::uint32_t depth) {
  std::vector<std::vector<std::uint32_t>> objects(depth);
  for (std::uint32_t i = 0; i + 1 < depth; ++i) objects[i] = {i + 1};
  return binaryArrays(objects);
}

}  // namespace zavel::testing
