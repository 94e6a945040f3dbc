#pragma once

#include <QString>

// The settings program's string table: every user-visible text, asked for by
// its resource number, as the dialogs and message boxes use them.
//
// Thread safety: pure functions, callable from any thread.
namespace kivo::settings {

enum StringId : int {
    kIdsConnectFailed = 150,    // "Unable to connect to Kivo Media Server"
    kIdsInformation = 152,      // caption of every message box
    kIdsNo3DLibrary = 153,      // the 3D library is missing
    kIdsOnlyDirectories = 154,  // a dropped item is not a folder
    kIdsAlreadyShared = 155,    // "%s" is the folder
    kIdsOk = 156,               // button captions 156 to 160
    kIdsAddSharedFolder = 157,
    kIdsRemoveSharedFolder = 158,
    kIdsForceUpdate = 159,
    kIdsAbout = 160,
    kIdsOneHour = 161,  // interval rows 161 to 165
    kIdsFourHours = 162,
    kIdsEightHours = 163,
    kIdsTwelveHours = 164,
    kIdsTwentyFourHours = 165,
    kIdsFolderToShare = 166,  // title of the folder browser
    kIdsVersion = 167,        // "%s" is the version
    kIds3DInstalled = 169,
    kIds3DNotInstalled = 170,
    kIdsUpdateInterval = 172,  // headings 172 and 173
    kIdsSettings = 173,
    kIdsRightsRequired = 174,
    kIdsCannotShare = 175,  // "%s" is the folder; the reason follows
    kIdsNotShared = 176,    // "%s" is the folder the server answered 0 for
    kIdsHours = 177,        // an interval of no row: "%s" is the number
    kIdsMinutes = 178,
    kIdsOneMinute = 179,
    kIdsSeconds = 180,
};

// The text of string `id`; empty for a number the table does not hold.
QString ResourceString(int id);

// A text with a "%s" replaced by `argument`, as the message boxes format them.
QString FormatResourceString(int id, const QString& argument);

}  // namespace kivo::settings
