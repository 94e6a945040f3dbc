/*
 * Fills a catalog store with made-up MP3 rows whose texts follow from the row index.
 */
#include "bench/support/browse_catalog.h"

#include <string>

namespace kivo::bench {

void FillBrowseCatalog(catalog::CatalogStore& store, int audioRows) {
    int32_t folder = 0;
    for (int i = 0; i < audioRows; ++i) {
        // Rows 0, 1000, 2000 and so on first open a folder, whose id becomes the parent of the
        // tracks after it: 2,500 rows give folders 0, 1 and 2.
        if (i % 1000 == 0)
            folder = store.InsertRow(13, "Folder " + std::to_string(i / 1000), "", "", "", 1, false,
                                     "1000", "/srv/" + std::to_string(i), 0, "2024-05-01 10:20:30");
        store.InsertRow(folder, "Track " + std::to_string((i * 7919) % audioRows),
                        "Artist " + std::to_string(i % 500), "Genre " + std::to_string(i % 30),
                        "Album " + std::to_string(i % 2000), 5, false,
                        "0\n4801234\nmp3\n-1\n-1\n215\n320000\n-1\n-1\n44100\n2\n\n",
                        "/srv/media/" + std::to_string(i) + ".mp3", 0, "2024-05-01 10:20:30");
    }
}

}  // namespace kivo::bench
