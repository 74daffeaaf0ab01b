// The test seam's module registration (platform/test_seam.h) for the Win32
// build of the card model: Card Services registers its two libraries by
// name with their export tables when it starts, and this installs those
// tables into the real PCMCIA.DLL and CEDDK.DLL (card_services_library.h).
//
// The libraries live in the folder "cardservices" beside the program, off
// the loader's search path: a library the model does not install is missing
// for the driver, as on a platform without it. A model that leaves functions
// out of a table (a platform whose library lacks them) gets the library of
// "cardservices\without-<Function>", built without that export. The driver
// binds the libraries by their bare names, and the loader gives it the ones
// already loaded here from those folders.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/test_seam.h"
#include "platform/win32.h"
#include "wine/card_services_library.h"

namespace plat {
namespace host {
namespace {

std::u16string Upper(const std::u16string& name) {
    std::u16string upper;
    for (char16_t c : name) upper.push_back(c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c);
    return upper;
}

// The platform's functions of a library, or null when it is not one of the
// two.
const std::vector<std::string>* FunctionsOf(const std::u16string& library) {
    static const std::vector<std::string> pcmcia(std::begin(kPcmciaFunctionNames), std::end(kPcmciaFunctionNames));
    static const std::vector<std::string> ceddk(std::begin(kCeddkFunctionNames), std::end(kCeddkFunctionNames));
    if (library == u"PCMCIA.DLL") return &pcmcia;
    if (library == u"CEDDK.DLL") return &ceddk;
    return nullptr;
}

std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    const size_t slash = folder.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : folder.substr(0, slash);
}

[[noreturn]] void Refuse(const std::string& why) {
    std::fprintf(stderr, "btcard: card services: %s\n", why.c_str());
    std::fflush(stderr);
    std::abort();
}

struct Installed {
    std::mutex lock;  // registration is rare; guards libraries
    std::map<std::u16string, HMODULE> libraries;
};

Installed& TheInstalled() {
    static Installed* installed = new Installed;
    return *installed;
}

InstallCardServicesProc InstallerOf(HMODULE library) {
    const FARPROC found = GetProcAddress(library, BTCARD_INSTALL_CARD_SERVICES_EXPORT);
    InstallCardServicesProc install = nullptr;
    std::memcpy(&install, &found, sizeof install);
    return install;
}

}  // namespace

void RegisterModule(const std::u16string& name, const ExportEntry* exports, size_t exportCount, DllMainProc attach) {
    const std::u16string library = Upper(name);
    const std::vector<std::string>* functions = FunctionsOf(library);
    const std::string narrow(library.begin(), library.end());
    if (functions == nullptr) Refuse("only PCMCIA.DLL and CEDDK.DLL are modelled libraries, not " + narrow);
    if (attach != nullptr) Refuse(narrow + " has no attach entry of the model's own");

    std::vector<std::string> missing;
    for (const std::string& function : *functions) {
        bool present = false;
        for (size_t i = 0; i < exportCount; ++i) present = present || function == exports[i].name;
        if (!present) missing.push_back(function);
    }
    if (missing.size() > 1) Refuse(narrow + " is built without one function at most");
    std::wstring path = ProgramFolder() + L"\\cardservices\\";
    if (!missing.empty()) path += L"without-" + std::wstring(missing[0].begin(), missing[0].end()) + L"\\";
    path += std::wstring(library.begin(), library.end());

    Installed& installed = TheInstalled();
    std::lock_guard<std::mutex> guard(installed.lock);
    HMODULE loaded = GetModuleHandleW(std::wstring(library.begin(), library.end()).c_str());
    if (loaded != nullptr) {
        // A process keeps the library it loaded first (the driver never
        // frees it); a model that wants another one needs a process of its
        // own.
        wchar_t loadedPath[MAX_PATH];
        const DWORD length = GetModuleFileNameW(loaded, loadedPath, MAX_PATH);
        if (_wcsicmp(std::wstring(loadedPath, length).c_str(), path.c_str()) != 0) {
            Refuse(narrow + " of another build is loaded in this process already");
        }
    } else {
        loaded = LoadLibraryW(path.c_str());
        if (loaded == nullptr) Refuse("cannot load " + narrow + " (is it built beside the program?)");
    }
    InstallCardServicesProc install = InstallerOf(loaded);
    if (install == nullptr) Refuse(narrow + " is not the card model's library");
    if (!install(exports, exportCount, &BtcardRegisterWindowAccess)) Refuse(narrow + " refused a function");
    installed.libraries[library] = loaded;
}

void UnregisterModule(const std::u16string& name) {
    Installed& installed = TheInstalled();
    std::lock_guard<std::mutex> guard(installed.lock);
    auto it = installed.libraries.find(Upper(name));
    if (it == installed.libraries.end()) return;
    // The library stays loaded (the driver may still hold it); it answers
    // as a Card Services without a card world from now on.
    if (InstallCardServicesProc install = InstallerOf(it->second)) install(nullptr, 0, nullptr);
    installed.libraries.erase(it);
}

}  // namespace host
}  // namespace plat
