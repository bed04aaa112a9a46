#pragma once
// Zeroing of secrets with volatile writes, so the stores are never optimised
// away before the memory is released.

#include <cstddef>
#include <string>
#include <vector>

namespace seldorn {

inline void SecureWipe(void* data, std::size_t size) noexcept {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

// Zeroes the current contents, then empties the container (capacity stays).
template <typename Char>
void SecureWipe(std::basic_string<Char>& s) noexcept {
    if (!s.empty()) SecureWipe(&s[0], s.size() * sizeof(Char));
    s.clear();
}

template <typename T>
void SecureWipe(std::vector<T>& v) noexcept {
    if (!v.empty()) SecureWipe(v.data(), v.size() * sizeof(T));
    v.clear();
}

// Zeroes a container of secret bytes when the scope that holds it ends,
// however it ends (an exception included). A container moved away by then
// is empty and costs nothing.
template <typename Container>
class WipeOnExit {
public:
    explicit WipeOnExit(Container& secret) noexcept : secret_(secret) {}
    ~WipeOnExit() { SecureWipe(secret_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    Container& secret_;
};

}  // namespace seldorn
