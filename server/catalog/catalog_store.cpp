#include "server/catalog/catalog_store.h"

namespace kivo::catalog {

namespace detail {
class Connection {};
class Cursor {};
}  // namespace detail

CatalogRowSet::CatalogRowSet(std::unique_ptr<detail::Cursor> cursor) : cursor_(std::move(cursor)) {}
CatalogRowSet::~CatalogRowSet() = default;
bool CatalogRowSet::MoveNext() {
    return false;
}
void CatalogRowSet::Normalize() {}
void CatalogRowSet::Close() {
    atEnd_ = true;
}
GroupRowSet::GroupRowSet(std::unique_ptr<detail::Cursor> cursor) : cursor_(std::move(cursor)) {}
GroupRowSet::~GroupRowSet() = default;
bool GroupRowSet::MoveNext() {
    return false;
}
void GroupRowSet::Close() {
    atEnd_ = true;
}

CatalogStore::CatalogStore() = default;
CatalogStore::~CatalogStore() = default;
bool CatalogStore::Open(const std::string&) {
    return false;
}
void CatalogStore::Close() {}
bool CatalogStore::IsOpen() const {
    return false;
}
int32_t CatalogStore::InsertRow(int32_t, std::string&, std::string&, std::string&, std::string&,
                                int32_t, bool, std::string_view, std::string_view, int32_t,
                                std::string_view) {
    return 0;
}
int32_t CatalogStore::InsertRow(int32_t, std::string_view, std::string_view, std::string_view,
                                std::string_view, int32_t, bool, std::string_view, std::string_view,
                                int32_t, std::string_view) {
    return 0;
}
int32_t CatalogStore::CountChildren(int32_t) {
    return 0;
}
int32_t CatalogStore::CountDistinctGenres(int32_t) {
    return 0;
}
int32_t CatalogStore::CountDistinctAlbums(int32_t) {
    return 0;
}
int32_t CatalogStore::CountDistinctCreators(int32_t) {
    return 0;
}
ItemClassCounts CatalogStore::CountItemsByClass() {
    return {};
}
bool CatalogStore::SetDateT(int32_t, std::time_t) {
    return false;
}
bool CatalogStore::SetUpdateTag(int32_t, int32_t) {
    return false;
}
bool CatalogStore::SetChildCount(int32_t, int32_t, int32_t) {
    return false;
}
bool CatalogStore::DeleteRow(int32_t) {
    return false;
}
bool CatalogStore::DeleteChildren(int32_t) {
    return false;
}
std::unique_ptr<CatalogRowSet> CatalogStore::RunRowQuery(std::string_view,
                                                         std::initializer_list<std::string_view>) {
    return nullptr;
}
std::unique_ptr<CatalogRowSet> CatalogStore::SelectAllItems(SortSpec, PlaylistFilter) {
    return nullptr;
}
std::unique_ptr<CatalogRowSet> CatalogStore::SelectItemsOfClass(int32_t, SortSpec, PlaylistFilter) {
    return nullptr;
}
std::unique_ptr<CatalogRowSet> CatalogStore::SelectChildren(int32_t, SortSpec) {
    return nullptr;
}
std::unique_ptr<CatalogRowSet> CatalogStore::SelectChildrenUnsorted(int32_t) {
    return nullptr;
}
std::unique_ptr<CatalogRowSet> CatalogStore::SelectSubContainers(int32_t) {
    return nullptr;
}
std::unique_ptr<CatalogRowSet> CatalogStore::SelectFolders() {
    return nullptr;
}
std::unique_ptr<CatalogRowSet> CatalogStore::SelectByKey(int32_t) {
    return nullptr;
}
std::unique_ptr<CatalogRowSet> CatalogStore::SelectByPath(std::string_view) {
    return nullptr;
}
std::unique_ptr<CatalogRowSet> CatalogStore::SelectByField(GroupField, std::string_view, int32_t,
                                                           SortSpec, PlaylistFilter) {
    return nullptr;
}
std::unique_ptr<GroupRowSet> CatalogStore::SelectGroups(GroupField, int32_t) {
    return nullptr;
}

std::string FormatCatalogDate(std::time_t) {
    return {};
}
std::optional<std::time_t> ParseCatalogDate(std::string_view) {
    return std::nullopt;
}
std::string_view CutToCharacters(std::string_view text, std::size_t) {
    return text;
}

}  // namespace kivo::catalog
