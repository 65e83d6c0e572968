// PNG encoding of one pixel buffer onto a stream: the body of the PNG tile encoder, and what
// the PNG saver hands both of its forms to.
#pragma once

class vd_image_container_base;
class vd_stream;

// Rewinds the stream and writes the container's visible area as an 8-bit PNG: RGB for the
// RGB and blue-green-red types (the latter reordered by the library), RGB with alpha for
// RGBA, greyscale for grey. Any other type, or a library error, gives false.
bool encodePNGContainer(vd_image_container_base* container, vd_stream* stream);
