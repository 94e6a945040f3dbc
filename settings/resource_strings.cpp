/*
 * Looks up the settings program's texts by number and fills in their placeholder. ResourceString
 * searches a fixed table, except for the 3D-library message, which it assembles around a download
 * address. FormatResourceString builds on that lookup and puts the caller's argument in place of
 * the first "%s". The table is constant, so calls share no state that can change.
 */
#include "settings/resource_strings.h"

#include <array>
#include <utility>

namespace kivo::settings {

namespace {

// Where the 3D library can be had, named in message 153.
constexpr const char* k3DLibraryDownload = "https://www.mesa3d.org";

}  // namespace

QString ResourceString(int id) {
    // The null text marks a number whose message is built further down. A row added here also
    // needs the array size raised.
    static const std::array<std::pair<int, const char*>, 28> kTable = {{
        {kIdsConnectFailed, "Unable to connect to Kivo Media Server"},
        {kIdsInformation, "Information"},
        {kIdsNo3DLibrary, nullptr},
        {kIdsOnlyDirectories, "You can only share a directory"},
        {kIdsAlreadyShared, "The folder %s is already shared"},
        {kIdsOk, "&OK"},
        {kIdsAddSharedFolder, "&Add Shared Folder"},
        {kIdsRemoveSharedFolder, "&Remove Shared Folder"},
        {kIdsForceUpdate, "&Force Update"},
        {kIdsAbout, "A&bout"},
        {kIdsOneHour, "1 hour"},
        {kIdsFourHours, "4 hours"},
        {kIdsEightHours, "8 hours"},
        {kIdsTwelveHours, "12 hours"},
        {kIdsTwentyFourHours, "24 hours"},
        {kIdsFolderToShare, "Folder to Share"},
        {kIdsVersion, "Version n\u00b0 %s"},
        {kIds3DInstalled, "DirectX 9: installed"},
        {kIds3DNotInstalled, "DirectX 9: not installed"},
        {kIdsUpdateInterval, "Update Interval"},
        {kIdsSettings, "Settings"},
        {kIdsRightsRequired,
         "Only users with Power User or Administrator privileges can run Kivo Lumadesk "
         "application."},
        {kIdsCannotShare, "The folder %s cannot be shared: "},
        {kIdsNotShared,
         "Kivo Media Server did not share the folder %s. Its log says why; the server may not "
         "be allowed to read the folder."},
        {kIdsHours, "%s hours"},
        {kIdsMinutes, "%s minutes"},
        {kIdsOneMinute, "1 minute"},
        {kIdsSeconds, "%s seconds"},
    }};
    if (id == kIdsNo3DLibrary) {
        return QStringLiteral(
                   "Lumadesk did not find DirectX 9 installed on your computer. \n"
                   "DirectX 9 is required to use Lumadesk.Please go to ") +
               QString::fromLatin1(k3DLibraryDownload) + QStringLiteral(" to download DirectX 9.");
    }
    for (const auto& [number, text] : kTable) {
        if (number == id && text != nullptr)
            return QString::fromUtf8(text);
    }
    return {};
}

QString FormatResourceString(int id, const QString& argument) {
    QString text = ResourceString(id);
    // The placeholder can stand at position 0: text 177 is "%s hours", which becomes "6 hours" for
    // the argument "6".
    const qsizetype at = text.indexOf(QLatin1String("%s"));
    // Replaces once without scanning again, so an argument that itself contains "%s", such as a
    // folder name, goes in unchanged. A text without a placeholder is returned as it is.
    if (at >= 0)
        text.replace(at, 2, argument);
    return text;
}

}  // namespace kivo::settings
