// The program's resources (uiresource.h) and the calls that load them.
#include "UiModel.h"

#include <map>

namespace trevalk
{
namespace platform
{
namespace ui
{

namespace
{
// Lock order: Model::lock before ResourceTables::lock; nothing else is taken
// while the tables' lock is held.
struct ResourceTables
{
    std::mutex lock;
    std::map<WORD, std::map<UINT, std::string>> strings; ///< by primary language
    // Each id maps to the list of images passed to addIcon.
    std::map<WORD, std::vector<resources::Image>> icons;
    std::map<WORD, resources::Image> bitmaps;
    std::map<WORD, std::vector<ACCEL>> accelerators;
    std::map<WORD, resources::Dialog> dialogs;
    // Maps each accelerator handle value to its table id; LoadAcceleratorsA searches it so that
    // each table id gets only one handle.
    std::map<std::uintptr_t, WORD> acceleratorHandles;
};

// Never destroyed: resources are read until the process ends.
ResourceTables& tables()
{
    // As a function-local static, it exists before any static Registration in another file calls
    // the add functions during static initialisation.
    static ResourceTables* instance = new ResourceTables;
    return *instance;
}

// The only cursor id that LoadCursorA accepts.
const WORD kArrowCursor = 32512;
} // namespace

// Resource names of this layer are ids (MAKEINTRESOURCEA); a name in the
// form "#123" is the same id.
bool resourceId(LPCSTR name, WORD& id)
{
    if (name == nullptr)
        return false;
    if (IS_INTRESOURCE(name))
    {
        // A pointer whose value fits in 16 bits is the id itself.
        id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
        return true;
    }
    if (name[0] != '#' || name[1] == '\0')
        return false;
    unsigned long value = 0;
    for (const char* p = name + 1; *p; ++p)
    {
        // Only digits are allowed. Tracing "#70000": each check passes up to 7000, the result
        // reaches 70000, and the final check rejects it. A longer run of digits stops here at the
        // next digit instead.
        if (*p < '0' || *p > '9' || value > 0xFFFF)
            return false;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
    }
    id = static_cast<WORD>(value);
    return value <= 0xFFFF;
}

const char* findString(UINT id)
{
    ResourceTables& t = tables();
    std::lock_guard<std::mutex> guard(t.lock);
    // Lookup order: the primary language of the thread's UI language, then English, then the first
    // language in map order that has the id.
    const WORD wanted = PRIMARYLANGID(GetThreadUILanguage());
    auto lookIn = [&](WORD language) -> const char*
    {
        auto table = t.strings.find(language);
        if (table == t.strings.end())
            return nullptr;
        auto entry = table->second.find(id);
        // The pointer refers to the stored string and is used after the lock is released;
        // addStrings explains why it stays valid.
        return entry == table->second.end() ? nullptr : entry->second.c_str();
    };
    if (const char* text = lookIn(wanted))
        return text;
    if (const char* text = lookIn(LANG_ENGLISH))
        return text;
    for (auto& table : t.strings)
        if (const char* text = lookIn(table.first))
            return text;
    return nullptr;
}

namespace
{
template <class Value> const Value* findIn(const std::map<WORD, Value>& table, WORD id)
{
    // Locks the tables' lock, which guards every table passed in, for the duration of the find.
    std::lock_guard<std::mutex> guard(tables().lock);
    auto it = table.find(id);
    return it == table.end() ? nullptr : &it->second;
}
} // namespace

const std::vector<resources::Image>* findIcon(WORD id)
{
    return findIn(tables().icons, id);
}

const resources::Image* findBitmap(WORD id)
{
    return findIn(tables().bitmaps, id);
}

const std::vector<ACCEL>* findAccelerators(WORD id)
{
    return findIn(tables().accelerators, id);
}

const resources::Dialog* findDialog(WORD id)
{
    return findIn(tables().dialogs, id);
}

HICON makeIcon(WORD id, bool shared)
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    // A shared icon is made once per id and reused from model.sharedIcons, while an unshared one
    // is a new GDI object on every call. The object holds only the resource id.
    if (shared)
    {
        auto it = model.sharedIcons.find(id);
        if (it != model.sharedIcons.end())
            return it->second;
    }
    GdiObject object;
    object.kind = GdiKind::Icon;
    object.resourceId = id;
    object.shared = shared;
    HICON icon = static_cast<HICON>(newGdiObject(object));
    if (shared)
        model.sharedIcons[id] = icon;
    return icon;
}

} // namespace ui

namespace resources
{

// Stored by value in maps that are never shrunk, so the pointers that the
// find* calls hand out stay valid while nobody replaces the same id.
void addStrings(LANGID language, std::initializer_list<std::pair<UINT, const char*>> strings)
{
    auto& t = ui::tables();
    std::lock_guard<std::mutex> guard(t.lock);
    auto& table = t.strings[PRIMARYLANGID(language)];
    for (const auto& entry : strings)
        table[entry.first] = entry.second;
}

void addIcon(WORD id, std::vector<Image> sizes)
{
    auto& t = ui::tables();
    std::lock_guard<std::mutex> guard(t.lock);
    t.icons[id] = std::move(sizes);
}

void addBitmap(WORD id, Image image)
{
    auto& t = ui::tables();
    std::lock_guard<std::mutex> guard(t.lock);
    t.bitmaps[id] = std::move(image);
}

void addAccelerators(WORD id, std::vector<ACCEL> entries)
{
    auto& t = ui::tables();
    std::lock_guard<std::mutex> guard(t.lock);
    t.accelerators[id] = std::move(entries);
}

void addDialog(WORD id, Dialog dialog)
{
    auto& t = ui::tables();
    std::lock_guard<std::mutex> guard(t.lock);
    t.dialogs[id] = std::move(dialog);
}

Registration::Registration(void (*registerResources)())
{
    // Runs the given function from the constructor, so a static Registration object registers its
    // resources during static initialisation.
    registerResources();
}

} // namespace resources
} // namespace platform
} // namespace trevalk

using namespace trevalk::platform;
using namespace trevalk::platform::ui;

int LoadStringA(HINSTANCE, UINT id, LPSTR buffer, int bufferMax)
{
    if (buffer == nullptr || bufferMax < 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = findString(id);
    if (text == nullptr)
    {
        if (bufferMax > 0)
            buffer[0] = '\0';
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    const std::string value(text);
    // A bufferMax of 0 asks for a read-only pointer to the stored string, which is written into
    // buffer itself; the call returns the string's length in bytes.
    if (bufferMax == 0)
    {
        *reinterpret_cast<LPCSTR*>(buffer) = text;
        return static_cast<int>(value.size());
    }
    // One byte is kept for the terminator, so bufferMax 8 allows at most 7 bytes of text, of which
    // utf8Cut decides how many are kept.
    const std::size_t length = utf8Cut(value, static_cast<std::size_t>(bufferMax - 1));
    value.copy(buffer, length);
    buffer[length] = '\0';
    return static_cast<int>(length);
}

HICON LoadIconA(HINSTANCE instance, LPCSTR iconName)
{
    WORD id = 0;
    if (!resourceId(iconName, id))
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // The layer's own default icon stands for the system's application icon.
    if (instance == nullptr && iconName == IDI_APPLICATION)
        return makeIcon(id, true);
    if (findIcon(id) == nullptr)
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return makeIcon(id, true);
}

HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR cursorName)
{
    WORD id = 0;
    // Only the arrow cursor with a null instance exists; it is made as a shared icon object under
    // its id.
    if (instance != nullptr || !resourceId(cursorName, id) || id != kArrowCursor)
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return makeIcon(id, true);
}

HANDLE LoadImageA(HINSTANCE, LPCSTR name, UINT type, int, int, UINT flags)
{
    if (flags & LR_LOADFROMFILE)
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    WORD id = 0;
    if (!resourceId(name, id))
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    if (type == IMAGE_ICON)
    {
        if (findIcon(id) == nullptr)
        {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        // LR_SHARED decides whether repeated loads return the same handle, and also whether
        // DestroyIcon frees it.
        return makeIcon(id, (flags & LR_SHARED) != 0);
    }
    if (type != IMAGE_BITMAP)
    {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    if (findBitmap(id) == nullptr)
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // Bitmaps are never shared: each load makes a new object.
    GdiObject bitmap;
    bitmap.kind = GdiKind::Bitmap;
    bitmap.resourceId = id;
    return newGdiObject(bitmap);
}

BOOL DestroyIcon(HICON icon)
{
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> guard(model.lock);
    auto it = model.gdiObjects.find(reinterpret_cast<std::uintptr_t>(icon));
    if (it == model.gdiObjects.end() || it->second.kind != GdiKind::Icon)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A shared icon stays in gdiObjects and sharedIcons, so DestroyIcon on it succeeds without
    // freeing anything and later loads still return the same handle.
    if (!it->second.shared)
        model.gdiObjects.erase(it);
    return TRUE;
}

HACCEL LoadAcceleratorsA(HINSTANCE, LPCSTR tableName)
{
    WORD id = 0;
    if (!resourceId(tableName, id) || findAccelerators(id) == nullptr)
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // The model's lock first, as everywhere: a dialog being built holds it
    // while it loads its bitmaps through the tables' lock.
    Model& model = Model::instance();
    std::lock_guard<std::recursive_mutex> modelGuard(model.lock);
    auto& t = tables();
    std::lock_guard<std::mutex> guard(t.lock);
    // Searches the handles already given out, so loading the same table twice returns the same
    // handle.
    for (auto& entry : t.acceleratorHandles)
        if (entry.second == id)
            return reinterpret_cast<HACCEL>(entry.first);
    const std::uintptr_t value = model.newHandle();
    t.acceleratorHandles[value] = id;
    return reinterpret_cast<HACCEL>(value);
}

namespace trevalk
{
namespace platform
{
namespace ui
{
/// The entries of an accelerator handle, or null.
const std::vector<ACCEL>* acceleratorsOf(HACCEL table)
{
    WORD id = 0;
    {
        // The tables' lock is released before findAccelerators, which takes it again; std::mutex
        // is not recursive.
        auto& t = tables();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.acceleratorHandles.find(reinterpret_cast<std::uintptr_t>(table));
        if (it == t.acceleratorHandles.end())
            return nullptr;
        id = it->second;
    }
    return findAccelerators(id);
}
} // namespace ui
} // namespace platform
} // namespace trevalk
