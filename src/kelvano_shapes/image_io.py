"""Images and volumes from files, as float32 grey levels with the size of their pixels.

Pillow, tifffile and nibabel (the ``shapes`` extra) are imported when a file needs them.
"""
import contextlib
import os
import re
import struct
from typing import NamedTuple, Optional, Tuple

import numpy as np

from kelvano_shapes.io import _library

# Suffix -> the format's name in messages.
IMAGE_FORMATS = {".png": "PNG", ".jpg": "JPEG", ".jpeg": "JPEG", ".tif": "TIFF", ".tiff": "TIFF"}
VOLUME_FORMATS = {".nii": "NIfTI", ".nii.gz": "NIfTI", ".tif": "TIFF", ".tiff": "TIFF", ".npy": "NPY"}


class Image(NamedTuple):
    """Grey levels of an image (rows x columns) or a volume (3 axes) as float32 `pixels`, and
    `spacing`: the size of a pixel along each axis of `pixels`, in millimetres, or None where
    the file does not give it."""

    pixels: np.ndarray
    spacing: Optional[Tuple[float, ...]]


def load_image(path):
    """Read a PNG, JPEG or TIFF image as an `Image`: float32 grey levels, one row of pixels per
    row of the array, and the pixel spacing (rows, columns) in millimetres.

    Grey levels keep the file's values: 0 .. 255 for 8-bit images, 0 .. 65535 for 16-bit ones,
    0 and 1 for bilevel ones, floats as stored (integers beyond 2**24 round to float32). They
    are not scaled to [0, 1], so that a weighted transform weighs what the file holds, the same
    in every bit depth; divide by 255 for the usual [0, 1] of 8-bit images. Colour is made grey
    by the ITU-R BT.601 luma, 0.299 R + 0.587 G + 0.114 B, in float64 and not rounded to an
    integer (Pillow's own ``convert("L")`` rounds); palette, CMYK and YCbCr images are
    converted to RGB first, and an alpha channel is dropped. Pixels are returned as stored:
    an EXIF orientation is not applied. A 16-bit colour PNG is refused, as Pillow would keep
    only the high 8 bits of its samples.

    Spacing: PNG's pHYs chunk (when in metres), JPEG's JFIF or EXIF density, and TIFF's
    resolution tags (inch, the default unit, or centimetre; with no unit, the length unit an
    ImageJ description gives); None where the file has none of these.

    TIFF files are decoded by Pillow (every compression TIFF uses), and by tifffile when their
    samples are more than Pillow holds (16-bit colour, floating-point colour, 64-bit floats);
    tifffile needs the imagecodecs package for compressions other than Deflate.
    A file of several images (TIFF pages, animation frames) is refused: `load_volume` reads
    stacks. A file that cannot be read as its format raises ValueError naming the file; a
    missing path or a directory raises the FileNotFoundError or IsADirectoryError of `open`.

    >>> import tempfile
    >>> from PIL import Image as PillowImage
    >>> from kelvano_shapes import load_image
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     PillowImage.fromarray(np.array([[0, 255]], np.uint8)).save(f"{folder}/pair.png", dpi=(254, 254))
    ...     image = load_image(f"{folder}/pair.png")
    >>> image.pixels
    array([[  0., 255.]], dtype=float32)
    >>> [round(size, 9) for size in image.spacing]  # 254 dots per inch: a tenth of a millimetre
    [0.1, 0.1]
    """
    with _opened(path, IMAGE_FORMATS, "image", "load_image") as (file, name, suffix):
        try:
            image = _read_with_pillow(file, IMAGE_FORMATS[suffix] == "TIFF")
            if image is None:
                file.seek(0)
                image = _read_tiff(file, 2)
        except _Fault as fault:
            raise ValueError(f"{name}: {fault}") from None
        except (OSError, ValueError, LookupError, SyntaxError) as error:
            # Pillow reports some malformed files with SyntaxError.
            why = f" ({error})" if str(error) else ""
            raise ValueError(f"{name}: not a readable {IMAGE_FORMATS[suffix]} image{why}") from error
    return image


def load_volume(path):
    """Read a volume from a NIfTI (``.nii``, ``.nii.gz``), multi-page TIFF or NumPy ``.npy``
    file as an `Image` with 3 axes: float32 values and the voxel spacing in millimetres.

    NIfTI (through nibabel): the data array as stored, its axes those of the voxel grid (not
    turned to any anatomical orientation), scaled by the header's slope and intercept; the
    spacing is the header's voxel size, in its unit (metres, millimetres or microns; a header
    that names no unit is taken as millimetres, as NIfTI tools do). Axes of length 1 after the
    third are dropped; a fourth axis of any other length (a time series) is refused.

    TIFF (through tifffile): the first series of pages, one plane per page, grey levels kept
    as `load_image` keeps them (colour made grey the same way); the spacing is the pages'
    resolution tags with the plane spacing of an ImageJ description (``spacing=``), None when
    either is missing. Compressions other than Deflate need the imagecodecs package.

    NPY: the array as saved, which must be numeric (no pickled objects), spacing None.

    Any file whose data has other than 3 axes is refused with ValueError naming the file, as
    is a file that cannot be read as its format; a missing path or a directory raises the
    FileNotFoundError or IsADirectoryError of `open`.

    >>> import tempfile
    >>> from kelvano_shapes import load_volume
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     np.save(f"{folder}/block.npy", np.arange(24, dtype=np.uint16).reshape(2, 3, 4))
    ...     volume = load_volume(f"{folder}/block.npy")
    >>> volume.pixels.dtype, volume.pixels.shape, volume.spacing
    (dtype('float32'), (2, 3, 4), None)
    """
    with _opened(path, VOLUME_FORMATS, "volume", "load_volume") as (file, name, suffix):
        kind = VOLUME_FORMATS[suffix]
        try:
            if kind == "NIfTI":
                volume = _read_nifti(name)
            elif kind == "TIFF":
                volume = _read_tiff(file, 3)
            else:
                volume = Image(_grey_values(np.load(file, allow_pickle=False), 3), None)
        except _Fault as fault:
            raise ValueError(f"{name}: {fault}") from None
        except (OSError, EOFError, ValueError, LookupError) as error:
            raise ValueError(f"{name}: not a readable {kind} volume ({error})") from error
    return volume


class _Fault(Exception):
    """What is wrong with an image file; the loader prefixes the file's name."""


@contextlib.contextmanager
def _opened(path, formats, kind, loader):
    """The file opened for reading (so that a missing path fails as `open` does), its name and
    its suffix among `formats`."""
    path = os.fspath(path)
    name = os.fsdecode(path)
    with open(path, "rb") as file:
        # The longest suffix first, so that .nii.gz is not taken for .gz.
        suffix = next((s for s in sorted(formats, key=len, reverse=True) if name.lower().endswith(s)), None)
        if suffix is None:
            other = os.path.splitext(name)[1].lower()
            raise ValueError(f"{name}: unknown {kind} format {other!r}; {loader} reads {', '.join(formats)}")
        yield file, name, suffix


_NAMED_AXES = {2: "an image's 2 axes", 3: "a volume's 3 axes"}


def _grey_values(array, axes):
    """A numeric array of `axes` axes as float32 grey levels."""
    if array.dtype.kind not in "biuf":
        raise _Fault(f"the file holds {array.dtype} values, not real numbers")
    if array.ndim != axes:
        raise _Fault(f"the file holds an array of shape {array.shape}, not {_NAMED_AXES[axes]}")
    return array.astype(np.float32)


def _luma(rgb):
    """float32 grey levels of colour samples (..., 3), by ITU-R BT.601 (in float64, so that the
    only rounding is the last one)."""
    rgb = rgb.astype(np.float64, copy=False)
    return (0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]).astype(np.float32)


# The bits of each sample in the Pillow modes whose values load_image takes as they are.
_PILLOW_MODE_BITS = {"1": 1, "L": 8, "LA": 8, "La": 8, "I;16": 16, "I;16B": 16, "I;16L": 16, "I": 32, "F": 32}
# The modes whose first three bands are R, G and B; other colour modes are converted to RGB.
_PILLOW_RGB_MODES = ("RGB", "RGBA", "RGBX", "RGBa")


# A PNG file's signature, then its IHDR chunk: length, type, width, height, bit depth, colour type.
_PNG_HEAD = struct.Struct(">8s4s4sIIBB")


def _read_with_pillow(file, tiff):
    """The image through Pillow; None for a TIFF whose samples Pillow cannot hold exactly."""
    pillow = _library("PIL.Image", "load_image reads images through Pillow")
    head = file.read(_PNG_HEAD.size)
    file.seek(0)
    if len(head) == _PNG_HEAD.size and head.startswith(b"\x89PNG"):
        *_, bits, colour = _PNG_HEAD.unpack(head)
        if bits == 16 and colour in (2, 6):
            raise _Fault("a 16-bit colour PNG, whose samples Pillow cuts to 8 bits: save it as 16-bit grey or TIFF")
    try:
        image = pillow.open(file)
    except pillow.UnidentifiedImageError:
        if tiff:  # floating-point colour, 64-bit floats
            return None
        # Pillow's message names the file object and adds nothing.
        raise ValueError() from None
    with image:
        frames = getattr(image, "n_frames", 1)
        if frames > 1:
            raise _Fault(f"the file holds {frames} images; load_image reads one (load_volume reads TIFF stacks)")
        if tiff:
            bits = max(image.tag_v2.get(258, (1,)))  # BitsPerSample
            if bits > _PILLOW_MODE_BITS.get(image.mode, 8):  # 16-bit colour, which Pillow makes 8-bit
                return None
            # XResolution, YResolution, ResolutionUnit and ImageDescription.
            x, y, unit, description = (image.tag_v2.get(tag) for tag in (282, 283, 296, 270))
            spacing = _tiff_spacing(x and float(x), y and float(y), unit, description, 2)
        else:
            dpi = image.info.get("dpi")
            spacing = (25.4 / dpi[1], 25.4 / dpi[0]) if dpi and min(dpi) > 0 else None
        if image.mode in ("LA", "La"):
            pixels = np.asarray(image.getchannel(0))
        elif image.mode in _PILLOW_MODE_BITS:
            pixels = np.asarray(image)
        else:
            pixels = _luma(np.asarray(image if image.mode in _PILLOW_RGB_MODES else image.convert("RGB"))[..., :3])
    return Image(pixels.astype(np.float32), spacing)


def _read_tiff(file, axes):
    """The first series of a TIFF file through tifffile, as an Image of `axes` axes."""
    tifffile = _library("tifffile", "TIFF files of this kind are read through tifffile")
    with tifffile.TiffFile(file) as tiff:
        if not tiff.series:
            raise _Fault("the file holds no image")
        series = tiff.series[0]
        pixels, letters = series.asarray(), series.axes
        page = series.keyframe
        keys = ("XResolution", "YResolution", "ResolutionUnit")
        tags = {key: page.tags[key].value for key in keys if key in page.tags}
        description, rgb = tiff.pages[0].description, page.photometric == tifffile.PHOTOMETRIC.RGB
    # Axes of length 1 (an ImageJ file's single channel, say) are not axes of the data.
    keep = [k for k, (letter, size) in enumerate(zip(letters, pixels.shape)) if size > 1 or letter in "YX"]
    pixels, letters = pixels.reshape([pixels.shape[k] for k in keep]), "".join(letters[k] for k in keep)
    if "S" in letters:
        # Samples stored in planes of their own come first in tifffile's axes.
        pixels = np.moveaxis(pixels, letters.index("S"), -1)
        if not rgb or pixels.shape[-1] not in (3, 4):
            raise _Fault(f"its pixels hold {pixels.shape[-1]} samples that are not RGB colour")
        pixels = _luma(pixels[..., :3])
    x, y = (_ratio(tags.get(key)) for key in ("XResolution", "YResolution"))
    return Image(_grey_values(pixels, axes), _tiff_spacing(x, y, tags.get("ResolutionUnit"), description, axes))


def _ratio(fraction):
    """A TIFF rational (numerator, denominator) as a float; 0 when missing or undefined."""
    return fraction[0] / fraction[1] if fraction and fraction[1] else 0.0


# Millimetres per unit: TIFF's ResolutionUnit (2 inch, the default, or 3 centimetre), and the
# length units ImageJ names in its description when the ResolutionUnit is 1 (none).
_TIFF_UNITS = {2: 25.4, 3: 10.0}
_LENGTH_UNITS = {
    "nm": 1e-6,
    "micron": 1e-3,
    "um": 1e-3,
    "\u00b5m": 1e-3,
    "\\u00B5m": 1e-3,
    "mm": 1.0,
    "cm": 10.0,
    "m": 1000.0,
    "meter": 1000.0,
    "inch": 25.4,
}


def _tiff_spacing(x_resolution, y_resolution, unit, description, axes):
    """The pixel size in millimetres along (planes,) rows and columns from TIFF's pixels per
    unit and an ImageJ description; None where unknown."""
    if not x_resolution or not y_resolution:
        return None
    is_imagej = isinstance(description, str) and description.startswith("ImageJ=")
    imagej = dict(re.findall(r"^(\w+)=(.*)$", description, re.MULTILINE)) if is_imagej else {}
    millimetres = _TIFF_UNITS.get(2 if unit is None else int(unit)) or _LENGTH_UNITS.get(imagej.get("unit"))
    if millimetres is None:
        return None
    spacing = (millimetres / y_resolution, millimetres / x_resolution)
    if axes == 2:
        return spacing
    planes = imagej.get("spacing")
    return None if planes is None else (float(planes) * millimetres, *spacing)


# NIfTI's spatial units in millimetres; a header that names none is taken as millimetres.
_NIFTI_UNITS = {"meter": 1000.0, "mm": 1.0, "micron": 1e-3, "unknown": 1.0}


def _read_nifti(name):
    nibabel = _library("nibabel", "load_volume reads NIfTI files through nibabel")
    try:
        image = nibabel.load(name)
    except nibabel.filebasedimages.ImageFileError as error:
        raise ValueError(error) from error
    shape = image.shape
    # A 3-D image is sometimes stored with trailing axes of length 1.
    while len(shape) > 3 and shape[-1] == 1:
        shape = shape[:-1]
    if len(shape) != 3:
        raise _Fault(f"the file holds an array of shape {image.shape}, not {_NAMED_AXES[3]}")
    pixels = image.get_fdata(dtype=np.float32).reshape(shape)
    millimetres = _NIFTI_UNITS[image.header.get_xyzt_units()[0]]
    return Image(pixels, tuple(float(zoom) * millimetres for zoom in image.header.get_zooms()[:3]))
