// SPDX-License-Identifier: Zlib
#include "pe/ResourceTree.h"

#include <iterator>
#include <map>
#include <set>

#include "pe/PeBytes.h"

using namespace pe_bytes;

namespace {

// Bounds what a hostile directory can make the reader do: entries may share
// subdirectories and data, so sizes alone do not limit the work.
constexpr uint64_t kMaxEntries = 1u << 16;

// TreeReader walks the directory three levels deep (type, name, language) and copies each leaf's
// bytes into a ResourceTree. entries_ and bytes_ count the work over the whole walk, so entries
// that share subdirectories or data cannot multiply it without limit. Every problem goes through
// Refuse, so Read either returns a complete tree or nothing.
class TreeReader {
public:
    // Entries may share data, but an image whose resources add up to more
    // than twice its size is built to make readers work, not to be read.
    TreeReader(const ImageView& view, uint32_t rva, uint64_t imageSize)
        : view_(view), dir_(view.From(rva, "the resource directory")), maxBytes_(2 * imageSize) {}

    // Each level hands an entry's id and raw target to the lambda for the next level. Type and
    // name targets must be subdirectories, and language targets must be data entries.
    ResourceTree Read() {
        ResourceTree tree;
        ReadDirectory(0, tree.header, [&](const ResourceId& type, uint32_t target) {
            NameDirectory& names = Insert(tree.entries, type, "type " + type.Describe(true));
            ReadDirectory(Subdirectory(target, type.Describe(true)), names.header,
                          [&](const ResourceId& name, uint32_t target2) {
                const std::string where = type.Describe(true) + " " + name.Describe();
                LanguageDirectory& languages = Insert(names.entries, name, where);
                ReadDirectory(Subdirectory(target2, where), languages.header,
                              [&](const ResourceId& language, uint32_t target3) {
                    // Languages end up as 16-bit numbers (ReadIconGroup and ReadOrRefuse cast them
                    // to uint16_t), so a named or wider language id is refused here instead of
                    // being cut short.
                    if (language.named || language.id > 0xFFFF)
                        Refuse("resource " + where + " has a language entry that is no language id");
                    // The high bit of a target marks a subdirectory. At the third level only data
                    // entries are accepted.
                    if (target3 & 0x80000000u) Refuse("resource " + where + " nests deeper than type, name and language");
                    Insert(languages.entries, language, where + " language " + Num(language.id)) = ReadLeaf(target3, where);
                });
            });
        });
        return tree;
    }

private:
    // The map holds one child per id, so a second entry with the same id would replace the first
    // without notice. A repeated id is refused instead.
    template <class Map>
    typename Map::mapped_type& Insert(Map& map, const ResourceId& key, const std::string& what) {
        auto [it, added] = map.emplace(key, typename Map::mapped_type{});
        if (!added) Refuse("the resource directory lists " + what + " twice");
        return it->second;
    }

    // When the high bit is set, the low 31 bits are an offset from the start of the resource
    // directory to another directory. For example, 0x80000030 gives offset 0x30. Without the bit,
    // the target points at a data entry, which is wrong at the type and name levels.
    uint32_t Subdirectory(uint32_t target, const std::string& what) {
        if (!(target & 0x80000000u)) Refuse("resource " + what + " is data where a directory belongs");
        return target & 0x7FFFFFFFu;
    }

    // A directory header is 16 bytes, with the count of named entries at 12 and of numbered
    // entries at 14, followed by 8-byte entries (name field, target). The sum is taken in 32 bits,
    // so 0xFFFF + 0xFFFF does not wrap, and Need covers the whole entry array before the loop
    // reads it.
    template <class F>
    void ReadDirectory(uint64_t at, ResourceDirectoryHeader& header, F f) {
        header.characteristics = dir_.U32(at);
        header.timeDateStamp = dir_.U32(at + 4);
        header.majorVersion = dir_.U16(at + 8);
        header.minorVersion = dir_.U16(at + 10);
        const uint32_t count = static_cast<uint32_t>(dir_.U16(at + 12)) + dir_.U16(at + 14);
        dir_.Need(at + 16, 8ull * count);
        for (uint32_t i = 0; i < count; ++i) {
            // Every visited entry counts, including each repeat reached through a shared
            // subdirectory. For example, 300 types sharing one 300-name directory visit 300 +
            // 90,000 entries, which is over the 65,536 limit.
            if (++entries_ > kMaxEntries) Refuse("the resource directory has more than " + Num(kMaxEntries) + " entries");
            const uint32_t nameField = dir_.U32(at + 16 + 8ull * i);
            f(EntryName(nameField), dir_.U32(at + 20 + 8ull * i));
        }
    }

    // With the high bit set, the low bits are the offset of a 16-bit length in UTF-16 code units,
    // followed by that many units. Otherwise the field itself is the numeric id.
    ResourceId EntryName(uint32_t field) {
        if (!(field & 0x80000000u)) return ResourceId::Number(field);
        const uint64_t at = field & 0x7FFFFFFFu;
        return ResourceId::Name(ReadUtf16(dir_, at + 2, dir_.U16(at)));
    }

    // A data entry holds an RVA, a size and a code page. Offset is called only for the range check
    // it makes, and its result is unused. bytes_ adds up every leaf, including data shared by
    // several entries, so a 1 MiB image stops at 2 MiB of leaf data.
    ResourceLeaf ReadLeaf(uint32_t at, const std::string& where) {
        const uint32_t rva = dir_.U32(at), size = dir_.U32(at + 4);
        view_.Offset(rva, size, "the data of resource " + where);
        bytes_ += size;
        if (bytes_ > maxBytes_) Refuse("the resources add up to more than twice the size of the image");
        ResourceLeaf leaf;
        leaf.codePage = dir_.U32(at + 8);
        leaf.data = view_.Read(rva, size, "the data of resource " + where);
        return leaf;
    }

    const ImageView& view_;
    Reader dir_;
    const uint64_t maxBytes_;
    uint64_t entries_ = 0, bytes_ = 0;
};

// Gives the "width x height" text used in refusal messages, such as "32x48".
std::string Size(const IconImage& image) { return Num(image.width) + "x" + Num(image.height); }

// The numbers of the RT_ICON entries a group names.
std::vector<uint16_t> GroupIconIds(const Bytes& group, const std::string& where) {
    // A group starts with a reserved 0, the type 1 and a count, followed by 14-byte entries whose
    // RT_ICON number sits at entry offset 12. For example, the third entry's number is at 6 + 28 +
    // 12 = 46.
    const Reader r(group.data(), group.size(), "icon group " + where);
    if (r.U16(0) != 0 || r.U16(2) != 1) Refuse("icon group " + where + " is not an icon group");
    std::vector<uint16_t> ids;
    for (uint32_t i = 0, count = r.U16(4); i < count; ++i) ids.push_back(r.U16(6 + 14ull * i + 12));
    return ids;
}

// Builds the report's view of one group: an IconGroupImage per group entry. An image is marked
// present if an RT_ICON with its number has any language, and png is set from that leaf's bytes.
// The language cast cannot cut anything off, because TreeReader refused ids above 0xFFFF.
IconGroup ReadIconGroup(const ResourceTree& tree, const ResourceId& name, const ResourceId& language, const Bytes& data) {
    IconGroup group;
    group.name = name;
    group.language = static_cast<uint16_t>(language.id);
    const Reader r(data.data(), data.size(), "icon group " + name.Describe());
    // Called only for its header check, so that data which is not an icon group is refused before
    // its entries are read.
    GroupIconIds(data, name.Describe());
    const auto icons = tree.entries.find(ResourceId::Number(kRtIcon));
    for (uint32_t i = 0, count = r.U16(4); i < count; ++i) {
        const uint64_t e = 6 + 14ull * i;
        IconGroupImage image;
        static_cast<IconFormat&>(image) = ReadIconFormat(r, e);
        image.size = r.U32(e + 8);
        image.iconId = r.U16(e + 12);
        if (icons != tree.entries.end()) {
            const auto icon = icons->second.entries.find(ResourceId::Number(image.iconId));
            if (icon != icons->second.entries.end() && !icon->second.entries.empty()) {
                // Windows looks the icon up in the group's language first.
                auto leaf = icon->second.entries.find(language);
                // Falls back to the lowest language id, the first in map order, when the group's
                // own language is missing.
                if (leaf == icon->second.entries.end()) leaf = icon->second.entries.begin();
                image.present = true;
                image.png = IsPngImage(leaf->second.data);
            }
        }
        group.images.push_back(image);
    }
    return group;
}

// The report is built locally and moved into out only at the end, so a refusal leaves out as it
// was. When there are too few data directories, or the resource RVA is zero, the result is an
// empty report.
void ReadOrRefuse(const uint8_t* image, size_t size, ResourceReport& out) {
    // The headers and section table lie in the image's first bytes; the
    // sections are read where the directory points.
    PeInfo info;
    std::string error;
    if (!ParsePeHeaders(image, size, info, error)) Refuse(error);
    ResourceReport report;
    if (info.directories.size() > kResourceDirectory && info.directories[kResourceDirectory].rva) {
        const ResourceTree tree = ReadTreeOf(ImageView(image, size, info), info);
        // Flattened in map order: named ids first, then numbers ascending. This is the same order
        // WriteTree lays out.
        for (const auto& [type, names] : tree.entries)
            for (const auto& [name, languages] : names.entries)
                for (const auto& [language, leaf] : languages.entries)
                    report.entries.push_back({type, name, static_cast<uint16_t>(language.id),
                                              static_cast<uint32_t>(leaf.data.size()), leaf.codePage});
        const auto versions = tree.entries.find(ResourceId::Number(kRtVersion));
        if (versions != tree.entries.end()) {
            // Uses the first language in map order, which is the lowest language id. A version
            // resource that does not parse fails the whole read.
            const auto main = versions->second.entries.find(ResourceId::Number(1));
            if (main != versions->second.entries.end() && !main->second.entries.empty()) {
                VersionInfo version;
                std::string error;
                if (!ParseVersionResource(main->second.entries.begin()->second.data, version, error)) Refuse(error);
                report.version = std::move(version);
            }
        }
        // The first group in map order. Any named group sorts before the numbered ones.
        const auto groups = tree.entries.find(ResourceId::Number(kRtGroupIcon));
        if (groups != tree.entries.end() && !groups->second.entries.empty()) {
            const auto& [name, languages] = *groups->second.entries.begin();
            if (!languages.entries.empty())
                report.mainIcon = ReadIconGroup(tree, name, languages.entries.begin()->first, languages.entries.begin()->second.data);
        }
    }
    out = std::move(report);
}

}  // namespace

// Named ids sort before numbers. Names compare by UTF-16 code unit, so u"B" comes before u"a"
// (0x42 < 0x61), and numbers compare by value.
bool ResourceId::operator<(const ResourceId& o) const {
    if (named != o.named) return named;
    return named ? name < o.name : id < o.id;
}

// A named id is quoted after conversion to UTF-8. A type with a table entry gets "RT_X (n)". Every
// other id, and any id when asType is false, is the bare number; for example, type 13 gives "13"
// because its slot is null.
std::string ResourceId::Describe(bool asType) const {
    if (named) return "\"" + Utf16ToUtf8(name) + "\"";
    static const char* const kTypes[] = {nullptr,        "RT_CURSOR",       "RT_BITMAP",    "RT_ICON",
                                         "RT_MENU",      "RT_DIALOG",       "RT_STRING",    "RT_FONTDIR",
                                         "RT_FONT",      "RT_ACCELERATOR",  "RT_RCDATA",    "RT_MESSAGETABLE",
                                         "RT_GROUP_CURSOR", nullptr,        "RT_GROUP_ICON", nullptr,
                                         "RT_VERSION",   "RT_DLGINCLUDE",   nullptr,        "RT_PLUGPLAY",
                                         "RT_VXD",       "RT_ANICURSOR",    "RT_ANIICON",   "RT_HTML",
                                         "RT_MANIFEST"};
    if (asType && id < std::size(kTypes) && kTypes[id]) return std::string(kTypes[id]) + " (" + Num(id) + ")";
    return Num(id);
}

// Expects the resource directory entry to exist and be nonzero, which ReadOrRefuse checks first.
// Passing image.size() sets the limit of leaf bytes at twice the image.
ResourceTree ReadTreeOf(const pe_bytes::ImageView& image, const PeInfo& info) {
    return TreeReader(image, info.directories[kResourceDirectory].rva, image.size()).Read();
}

// The usual layout: all directory tables (root, types, names), the data
// entries, the name strings, then each resource's data 8-byte aligned.
// Offsets inside the tree are relative to its start, data addresses RVAs.
Bytes WriteTree(const ResourceTree& tree, uint32_t rva) {
    // First pass: assign offsets by walking the maps in the same order the second pass writes, so
    // the i-th offset in each vector matches the i-th directory written. For example, with 2 types
    // of 3 names each, the root takes 16 + 16 = 32 bytes, the name directories sit at 32 and 72,
    // and the language directories start at 112.
    uint64_t pos = 16 + 8ull * tree.entries.size();
    std::vector<uint64_t> nameDirectories, languageDirectories, dataEntries, dataAt;
    for (const auto& [type, names] : tree.entries) {
        nameDirectories.push_back(pos);
        pos += 16 + 8ull * names.entries.size();
    }
    for (const auto& [type, names] : tree.entries)
        for (const auto& [name, languages] : names.entries) {
            languageDirectories.push_back(pos);
            pos += 16 + 8ull * languages.entries.size();
        }
    for (const auto& [type, names] : tree.entries)
        for (const auto& [name, languages] : names.entries)
            for (size_t i = 0; i < languages.entries.size(); ++i) {
                dataEntries.push_back(pos);
                pos += 16;
            }
    std::map<std::u16string, uint64_t> strings;
    // Each distinct string is placed once and shared by every id that uses it. It takes 2 bytes of
    // length plus 2 per code unit, so u"ICON" takes 10 bytes.
    auto placeString = [&](const ResourceId& id) {
        if (id.named && strings.emplace(id.name, pos).second) pos += 2 + 2ull * id.name.size();
    };
    for (const auto& [type, names] : tree.entries) {
        placeString(type);
        for (const auto& [name, languages] : names.entries) placeString(name);
    }
    pos = AlignUp(pos, 8);
    for (const auto& [type, names] : tree.entries)
        for (const auto& [name, languages] : names.entries)
            for (const auto& [language, leaf] : languages.entries) {
                dataAt.push_back(pos);
                pos = AlignUp(pos + leaf.data.size(), 8);
            }
    // The cap keeps every offset well below the high bit that marks subdirectories and names, and
    // within the uint32_t casts below.
    if (pos > 0x40000000u) Refuse("the resources would take more than 1 GiB");

    // The buffer starts zero-filled, so alignment padding and the fourth, reserved word of each
    // 16-byte data entry stay zero.
    Bytes out(pos, 0);
    // target is called once per entry, in map order, and advances the matching index. Named and
    // numbered entries are counted for the header; the map already puts the named ones first.
    auto writeDirectory = [&](uint64_t at, const auto& directory, auto target) {
        Put32(out, at, directory.header.characteristics);
        Put32(out, at + 4, directory.header.timeDateStamp);
        Put16(out, at + 8, directory.header.majorVersion);
        Put16(out, at + 10, directory.header.minorVersion);
        uint16_t named = 0, numbered = 0;
        uint64_t e = at + 16;
        for (const auto& [id, child] : directory.entries) {
            (id.named ? named : numbered)++;
            Put32(out, e, id.named ? 0x80000000u | static_cast<uint32_t>(strings.at(id.name)) : id.id);
            Put32(out, e + 4, target());
            e += 8;
        }
        Put16(out, at + 12, named);
        Put16(out, at + 14, numbered);
    };
    size_t nameIndex = 0, languageIndex = 0, dataIndex = 0;
    // The root's targets are the name directories. nameIndex is then reset because the loop below
    // walks the same offsets again to write those directories.
    writeDirectory(0, tree, [&] { return 0x80000000u | static_cast<uint32_t>(nameDirectories[nameIndex++]); });
    nameIndex = 0;
    for (const auto& [type, names] : tree.entries)
        writeDirectory(nameDirectories[nameIndex++], names,
                       [&] { return 0x80000000u | static_cast<uint32_t>(languageDirectories[languageIndex++]); });
    languageIndex = 0;
    for (const auto& [type, names] : tree.entries)
        for (const auto& [name, languages] : names.entries)
            writeDirectory(languageDirectories[languageIndex++], languages, [&] { return static_cast<uint32_t>(dataEntries[dataIndex++]); });
    dataIndex = 0;
    for (const auto& [type, names] : tree.entries)
        for (const auto& [name, languages] : names.entries)
            for (const auto& [language, leaf] : languages.entries) {
                // The RVA is the section's rva plus the leaf's offset. For example, a section at
                // 0x5000 with a leaf at 0x1A8 gives 0x51A8.
                const uint64_t e = dataEntries[dataIndex], at = dataAt[dataIndex];
                ++dataIndex;
                Put32(out, e, rva + static_cast<uint32_t>(at));
                Put32(out, e + 4, static_cast<uint32_t>(leaf.data.size()));
                Put32(out, e + 8, leaf.codePage);
                std::copy(leaf.data.begin(), leaf.data.end(), out.begin() + at);
            }
    // The length is stored in code units, not bytes.
    for (const auto& [name, at] : strings) {
        Put16(out, at, static_cast<uint16_t>(name.size()));
        for (size_t i = 0; i < name.size(); ++i) Put16(out, at + 2 + 2 * i, name[i]);
    }
    return out;
}

void SetIcon(ResourceTree& tree, const std::vector<IconImage>& images) {
    if (images.empty()) Refuse("an icon needs at least one image");
    // The group header stores the image count in 16 bits.
    if (images.size() > 0xFFFF) Refuse("an icon group holds at most 65535 images");
    for (const IconImage& image : images) {
        if (image.width < 1 || image.width > 256 || image.height < 1 || image.height > 256)
            Refuse("an icon image of " + Size(image) + " pixels: icons hold 1 to 256 pixels a side");
        if (image.data.empty()) Refuse("an icon image of " + Size(image) + " pixels has no data");
    }
    const ResourceId groupType = ResourceId::Number(kRtGroupIcon), iconType = ResourceId::Number(kRtIcon);
    const ResourceId main = ResourceId::Number(1);
    auto groups = tree.entries.find(groupType);
    std::set<uint16_t> replaced, kept;
    if (groups != tree.entries.end()) {
        // Ids named by any language of group 1 are being replaced, and ids named by other groups
        // are kept. A named group is refused because names sort first, and Explorer would show it.
        for (const auto& [name, languages] : groups->second.entries) {
            if (name.named)
                Refuse("the image has an icon group named " + name.Describe() +
                       ", which Explorer would show instead of the new icon");
            for (const auto& [language, leaf] : languages.entries)
                for (uint16_t id : GroupIconIds(leaf.data, name.Describe()))
                    (name == main ? replaced : kept).insert(id);
        }
        // Group 1 is removed with all of its languages.
        groups->second.entries.erase(main);
    }
    auto icons = tree.entries.find(iconType);
    // An RT_ICON is erased only if no other group names it. For example, if group 1 uses 1 and 2
    // and group 2 uses 2, only 1 is erased.
    if (icons != tree.entries.end())
        for (uint16_t id : replaced)
            if (!kept.count(id)) icons->second.entries.erase(ResourceId::Number(id));
    // operator[] creates the RT_ICON type if the tree had none.
    NameDirectory& iconNames = tree.entries[iconType];
    Bytes group;
    Append16(group, 0);
    Append16(group, 1);
    Append16(group, static_cast<uint16_t>(images.size()));
    uint32_t next = 1;
    for (const IconImage& image : images) {
        while (iconNames.entries.count(ResourceId::Number(next)) || kept.count(static_cast<uint16_t>(next))) ++next;
        if (next > 0xFFFF) Refuse("no free RT_ICON numbers are left");
        iconNames.entries[ResourceId::Number(next)].entries[ResourceId::Number(kLanguageEnUs)] = ResourceLeaf{image.data, 0};
        // A side of 256 is stored as 0, since the field is one byte.
        group.push_back(static_cast<uint8_t>(image.width >= 256 ? 0 : image.width));
        group.push_back(static_cast<uint8_t>(image.height >= 256 ? 0 : image.height));
        group.push_back(image.colorCount);
        group.push_back(0);
        Append16(group, image.planes);
        Append16(group, image.bitCount);
        Append32(group, static_cast<uint32_t>(image.data.size()));
        // The RT_ICON number goes at entry offset 12, where GroupIconIds reads it back.
        Append16(group, static_cast<uint16_t>(next));
        ++next;
    }
    tree.entries[groupType].entries[main].entries[ResourceId::Number(kLanguageEnUs)] = ResourceLeaf{std::move(group), 0};
}

// A version resource that cannot be built is refused before the tree changes. Only name 1 under
// RT_VERSION is cleared, so other version names stay.
void SetVersion(ResourceTree& tree, const VersionStrings& strings) {
    Bytes resource;
    std::string error;
    if (!BuildVersionResource(strings, resource, error)) Refuse(error);
    LanguageDirectory& languages = tree.entries[ResourceId::Number(kRtVersion)].entries[ResourceId::Number(1)];
    languages.entries.clear();
    languages.entries[ResourceId::Number(kLanguageEnUs)] = ResourceLeaf{std::move(resource), 0};
}

// Guarded turns a refusal raised inside ReadOrRefuse into the false return and its reason.
bool ReadResources(const uint8_t* image, size_t size, ResourceReport& report, std::string& error) {
    return Guarded(error, [&] { ReadOrRefuse(image, size, report); });
}

