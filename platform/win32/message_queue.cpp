// The calling thread's message queue: the platform's own, which creates the
// queue at a thread's first peek (or wait for input) and refuses posts to a
// thread that has none.
#include "platform/win32/win32_api.h"

namespace plat {
namespace {

Msg LayerMessage(const MSG& native) {
    return Msg{static_cast<Handle>(native.hwnd), native.message, native.wParam, native.lParam, native.time};
}

MSG NativeMessage(const Msg& layer) {
    MSG native{};
    native.hwnd = static_cast<HWND>(layer.hwnd);
    native.message = layer.message;
    native.wParam = layer.wParam;
    native.lParam = layer.lParam;
    native.time = layer.time;
    return native;
}

}  // namespace

BOOL PeekMessage(Msg* msg, Handle hwnd, uint32_t msgFilterMin, uint32_t msgFilterMax, uint32_t removeFlags) {
    if (msg == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MSG native{};
    const ::BOOL found = ::PeekMessageW(&native, static_cast<HWND>(hwnd), msgFilterMin, msgFilterMax, removeFlags);
    if (found) *msg = LayerMessage(native);
    return found;
}

BOOL PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (::PostThreadMessageW(threadId, message, wParam, lParam)) return TRUE;
    // The platform answers ERROR_INVALID_THREAD_ID both for a thread without
    // a queue and for an id that names no thread; Wine gives the second
    // ERROR_INVALID_PARAMETER.
    if (::GetLastError() == ERROR_INVALID_PARAMETER) {
        HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId);
        if (thread == nullptr) {
            ::SetLastError(ERROR_INVALID_THREAD_ID);
        } else {
            ::CloseHandle(thread);
            ::SetLastError(ERROR_INVALID_PARAMETER);
        }
    }
    return FALSE;
}

BOOL TranslateMessage(const Msg* msg) {
    if (msg == nullptr) return FALSE;
    const MSG native = NativeMessage(*msg);
    return ::TranslateMessage(&native);
}

intptr_t DispatchMessage(const Msg* msg) {
    if (msg == nullptr) return 0;
    const MSG native = NativeMessage(*msg);
    return ::DispatchMessageW(&native);
}

}  // namespace plat
