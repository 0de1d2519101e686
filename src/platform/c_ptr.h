#pragma once

#include <memory>

namespace morvak {

// Hands an object of a C library to its free function; never called with a null pointer.
template <auto Free> struct c_free {
    template <typename T> void operator()(T* p) const { Free(p); }
};

// Owns one object of a C library and gives it to `Free` when it goes, e.g.
// c_ptr<GError, g_error_free>, c_ptr<GFile, g_object_unref>, c_ptr<CURL, curl_easy_cleanup>,
// c_ptr<ssh_key_struct, ssh_key_free>. Moves, never copies.
template <typename T, auto Free> using c_ptr = std::unique_ptr<T, c_free<Free>>;

// For a C call that hands out an object through a pointer argument (GError**, ssh_key*): the
// argument c_out(owner) stands for the address of a pointer, and what the call put there goes to
// `owner` at the end of the statement.
template <typename T, auto Free> class c_out_arg {
public:
    explicit c_out_arg(c_ptr<T, Free>& owner) : owner_(owner) {}
    ~c_out_arg() { owner_.reset(raw_); }
    c_out_arg(const c_out_arg&) = delete;
    c_out_arg& operator=(const c_out_arg&) = delete;
    operator T**() { return &raw_; }

private:
    c_ptr<T, Free>& owner_;
    T* raw_ = nullptr;
};

template <typename T, auto Free> c_out_arg<T, Free> c_out(c_ptr<T, Free>& owner) {
    return c_out_arg<T, Free>(owner);
}

} // namespace morvak
