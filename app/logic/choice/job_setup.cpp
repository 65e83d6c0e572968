/*
 * Completes a job's options from its output type and its opened source before a run.
 * applyOutputTypeSetup comes first: it sets edge-tile padding on the driver, forces the
 * subsampling some types need, and for a verify run copies the source's subsampling and tile size
 * into the job. applyColourAndTileSetup then gives the output its colour space and subsampling and
 * settles the tile size. It returns at once for verify runs, so what the first step took from the
 * source stands. Both skip the output's calls when output is null.
 */
#include "app/logic/choice/job_setup.h"

#include "engine/lumivexer.h"

namespace {

// A tile size a reader reports, or the fallback when it reports none a level can be cut in.
vd_size_pair usableTileSize(vd_size_pair reported, vd_size_pair fallback) {
    // A size with either side zero or negative, such as 0 x 256, is replaced whole by the
    // fallback.
    return reported.width > 0 && reported.height > 0 ? reported : fallback;
}

}  // namespace

void applyOutputTypeSetup(JobSetup& job, const OpenedReaders& readers, vd_lumivexer* driver,
                          vd_zoomoutput_base* output) {
    switch (job.outputType) {
    case kOutputFolder:
    case kOutputLvp:
    case kOutputLvx:
    case kOutputLvxPng:
    case kOutputLvxOther:
    // The folder, LVP and LVX types get unpadded edge tiles, while the next group gets padded
    // ones; types without a case here leave padding as the driver has it.
    case kOutputFolderPng: driver->setPadEdgeTiles(false); break;
    case kOutputSvsJpeg:
    case kOutputEarthTiles:
    case kOutputTiff:
    case kOutputLeicaScn: driver->setPadEdgeTiles(true); break;
    case kOutputSvsLzw:
        // The LZW type ignores the source's subsampling and forces kSubsampling444.
        job.keepSourceSubsampling = false;
        job.subsampling = kSubsampling444;
        driver->setPadEdgeTiles(true);
        break;
    case kOutputSvsJpeg2000:
        driver->setPadEdgeTiles(true);
        job.keepSourceSubsampling = false;
        // jobFlag selects kSubsampling444 when set and kSubsampling422 otherwise.
        job.subsampling = job.jobFlag ? kSubsampling444 : kSubsampling422;
        break;
    case kOutputJpeg2000:
        // The JPEG 2000 type only hands the job's quality to the output for level 0; it sets no
        // padding.
        if (output)
            output->setLevelSource(0, job.quality, nullptr);
        break;
    case kOutputVerify: {
        int subsampling = kSubsamplingUnknown;
        if (vd_tileloader_base* tiles = readers.tiles.get()) {
            // A tile reader is asked first and a strip reader only when there is none; with
            // neither, the subsampling stays unknown.
            subsampling = tiles->getSubsampling(job.key);
            vd_size_pair tile;
            tiles->getTileSize(&tile, job.key);
            tile = usableTileSize(tile, {job.fallbackTileWidth, job.fallbackTileHeight});
            // The usable size becomes both the job's tile size and its fallback, so anything that
            // reads either field afterwards sees the source's size.
            job.tileWidth = job.fallbackTileWidth = tile.width;
            job.tileHeight = job.fallbackTileHeight = tile.height;
        } else if (vd_stripLoader_base* strips = readers.strips.get()) {
            subsampling = strips->getSubsampling();
        }
        job.subsampling = subsampling;
        // An unknown subsampling is still stored in the job, but it is neither kept nor given to
        // the output.
        if (subsampling != kSubsamplingUnknown) {
            job.keepSourceSubsampling = true;
            if (output)
                output->setSubsampling(subsampling);
        }
        break;
    }
    default: break;
    }
}

void applyColourAndTileSetup(JobSetup& job, const OpenedReaders& readers,
                             vd_zoomoutput_base* output) {
    if (job.outputType == kOutputVerify)
        return;
    vd_tileloader_base* tiles = readers.tiles.get();
    vd_stripLoader_base* strips = readers.strips.get();
    const vd_size_pair fallback{job.fallbackTileWidth, job.fallbackTileHeight};
    if (output)
        output->setColorspace(job.colourSpace);
    // RGB tiles use 4:4:4, and keepSourceSubsampling is forced on so the branch below is the one
    // taken.
    if (job.colourSpace == kColourRGB) {
        job.keepSourceSubsampling = true;
        job.subsampling = kSubsampling444;
    }
    if (job.keepSourceSubsampling) {
        // The first reader present answers, in this order: the file info, then the tile reader,
        // then the strip reader, else the job's own value; if that reader answers unknown, the
        // job's value is used.
        int s = readers.info ? readers.info->getSubsampling()
                : tiles      ? tiles->getSubsampling(job.key)
                : strips     ? strips->getSubsampling()
                             : job.subsampling;
        if (s == kSubsamplingUnknown)
            s = job.subsampling;
        if (output)
            output->setSubsampling(job.colourSpace == kColourRGB ? kSubsampling444 : s);
    } else if (output) {
        output->setSubsampling(job.subsampling);
    }
    // An explicit nonzero tile width is kept when the source's size is not requested; tileWarning
    // is set only for square source tiles of another width, e.g. 512 x 512 source tiles against a
    // job width of 256.
    if (job.tileWidth != 0 && !job.useSourceTileSize) {
        if (tiles) {
            vd_size_pair source;
            tiles->getTileSize(&source, job.key);
            job.tileWarning = source.width == source.height && source.width != job.tileWidth;
        }
    } else {
        // Otherwise the source's tile size is taken. The fallback is used when there is no tile
        // reader or it reports an unusable size, so a strip-only source gets 256 x 256 with the
        // defaults.
        vd_size_pair tile = fallback;
        if (tiles) {
            tiles->getTileSize(&tile, job.key);
            tile = usableTileSize(tile, fallback);
        }
        job.tileWidth = tile.width;
        job.tileHeight = tile.height;
    }
}
