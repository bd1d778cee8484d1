"""Image and volume files: grey levels kept or made from colour by the luma formula, the spacing
each format stores, volumes of every format, the exact refusal of faulty files, and the optional
libraries."""
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

from kelvano_shapes import load_image, load_mesh, load_volume

PIL = pytest.importorskip("PIL.Image")
tifffile = pytest.importorskip("tifffile")
nibabel = pytest.importorskip("nibabel")


def luma(rgb):
    """ITU-R BT.601 luma of samples (..., >= 3) in float64, rounded once to float32."""
    rgb = np.asarray(rgb, np.float64)
    return (0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]).astype(np.float32)


def png(pixels, bit_depth, colour_type):
    """A PNG written by hand, for the 16-bit colour that Pillow cannot write."""
    height = pixels.shape[0]
    rows = pixels.astype(">u2" if bit_depth == 16 else "u1").reshape(height, -1)
    data = zlib.compress(b"".join(b"\0" + row.tobytes() for row in rows))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", pixels.shape[1], height, bit_depth, colour_type, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def pillow_saves(path, array, mode=None, **options):
    image = PIL.fromarray(array)
    (image if mode is None else image.convert(mode)).save(path, **options)
    return path


def tifffile_saves(path, array, **options):
    tifffile.imwrite(path, array, **options)
    return path


# Grey images: (folder, grey levels 0 .. 255) -> (path, the grey levels load_image must give).
GREY_FILES = {
    "png": lambda folder, g: (pillow_saves(folder / "a.png", g), g),
    "lzw tiff": lambda folder, g: (pillow_saves(folder / "a.tif", g, compression="tiff_lzw"), g),
    "bilevel png": lambda folder, g: (pillow_saves(folder / "a.png", g > 127), g > 127),
    # Kept as 0 .. 65535, not scaled.
    "16-bit png": lambda folder, g: (pillow_saves(folder / "a.png", g.astype(np.uint16) * 257), g * 257.0),
    "16-bit tiff": lambda folder, g: (tifffile_saves(folder / "a.tif", g.astype(np.uint16) * 257), g * 257.0),
    "float tiff": lambda folder, g: (tifffile_saves(folder / "a.tif", g / np.float32(7)), g / np.float32(7)),
    # 64-bit floats, which Pillow does not read: tifffile does.
    "float64 tiff": lambda folder, g: (tifffile_saves(folder / "a.tif", g / 7.0), (g / 7.0).astype(np.float32)),
}


@pytest.mark.parametrize("case", GREY_FILES)
def test_grey_images_keep_their_values(tmp_path, rng, case):
    path, expected = GREY_FILES[case](tmp_path, rng.integers(0, 256, (5, 7)).astype(np.uint8))
    image = load_image(path)
    assert image.pixels.dtype == np.float32
    np.testing.assert_array_equal(image.pixels, expected)


# Colour images: (folder, RGBA samples 0 .. 255) -> (path, the RGB samples that the file holds).
COLOUR_FILES = {
    "rgb png": lambda folder, c: (pillow_saves(folder / "a.png", c[..., :3]), c),
    # The alpha channel is dropped, not blended.
    "rgba png": lambda folder, c: (pillow_saves(folder / "a.png", c), c),
    "rgb tiff": lambda folder, c: (pillow_saves(folder / "a.tif", c[..., :3], compression="tiff_lzw"), c),
    "palette png": lambda folder, c: (
        pillow_saves(folder / "a.png", c[..., :3], "P"),
        np.asarray(PIL.fromarray(c[..., :3]).convert("P").convert("RGB")),
    ),
    "grey and alpha png": lambda folder, c: (pillow_saves(folder / "a.png", c[..., :2], "LA"), c[..., [0, 0, 0]]),
    # JPEG is lossy: its reference is what Pillow decodes, in RGB and in CMYK.
    "jpeg": lambda folder, c: (
        pillow_saves(folder / "a.jpg", c[..., :3], quality=90),
        np.asarray(PIL.open(folder / "a.jpg")),
    ),
    "cmyk jpeg": lambda folder, c: (
        pillow_saves(folder / "a.jpg", c[..., :3], "CMYK"),
        np.asarray(PIL.open(folder / "a.jpg").convert("RGB")),
    ),
    # Colour that Pillow cannot hold exactly, read by tifffile: 16-bit and floating-point samples.
    "16-bit rgba tiff": lambda folder, c: (
        tifffile_saves(folder / "a.tif", c.astype(np.uint16) * 257, photometric="rgb", extrasamples=["unassalpha"]),
        c * 257.0,
    ),
    "float rgb tiff": lambda folder, c: (
        tifffile_saves(folder / "a.tif", c[..., :3] / np.float32(3), photometric="rgb"),
        c / np.float32(3),
    ),
}


@pytest.mark.parametrize("case", COLOUR_FILES)
def test_colour_is_made_grey_by_the_luma_formula(tmp_path, rng, case):
    colour = rng.integers(0, 256, (5, 7, 4)).astype(np.uint8)
    colour[..., 3] = rng.integers(1, 256, (5, 7))  # alpha
    path, rgb = COLOUR_FILES[case](tmp_path, colour)
    np.testing.assert_array_equal(load_image(path).pixels, luma(rgb))


def test_sixteen_bit_colour_png_is_refused_rather_than_cut_to_eight_bits(tmp_path, rng):
    path = tmp_path / "deep.png"
    path.write_bytes(png(rng.integers(0, 65536, (3, 4, 3)), 16, 2))
    with pytest.raises(ValueError) as error:
        load_image(path)
    message = "a 16-bit colour PNG, whose samples Pillow cuts to 8 bits: save it as 16-bit grey or TIFF"
    assert str(error.value) == f"{path}: {message}"
    # Its grey twin is read whole.
    path.write_bytes(png(np.arange(12).reshape(3, 4) * 5000, 16, 0))
    np.testing.assert_array_equal(load_image(path).pixels, np.arange(12).reshape(3, 4) * 5000)


# Pixel sizes: (file name, writer options) -> spacing (rows, columns) in millimetres. The
# horizontal and vertical resolutions differ, so that a swap of the axes shows.
GREY = np.arange(35, dtype=np.uint8).reshape(5, 7)
SPACING_FILES = [
    # pHYs stores whole pixels per metre: 300 and 150 dpi are 11811 and 5906 of them.
    ("a.png", lambda p: pillow_saves(p, GREY, dpi=(300, 150)), (1000 / 5906, 1000 / 11811)),
    ("b.png", lambda p: pillow_saves(p, GREY), None),
    ("a.jpg", lambda p: pillow_saves(p, GREY, dpi=(300, 150)), (25.4 / 150, 25.4 / 300)),
    ("b.jpg", lambda p: pillow_saves(p, GREY), None),
    ("a.tif", lambda p: pillow_saves(p, GREY, dpi=(300, 150)), (25.4 / 150, 25.4 / 300)),
    # No resolution tags (Pillow's own info then says 1 dpi).
    ("b.tif", lambda p: pillow_saves(p, GREY), None),
    ("cm.tif", lambda p: tifffile_saves(p, GREY, resolution=(40, 20), resolutionunit="CENTIMETER"), (0.5, 0.25)),
    # 16-bit colour, through tifffile.
    (
        "deep.tif",
        lambda p: tifffile_saves(p, np.zeros((5, 7, 3), np.uint16), resolution=(40, 20), resolutionunit="INCH"),
        (25.4 / 20, 25.4 / 40),
    ),
    # No unit: ImageJ names one in its description, or nothing does.
    (
        "imagej.tif",
        lambda p: tifffile_saves(p, GREY, imagej=True, resolution=(2, 4), metadata={"unit": "micron"}),
        (0.00025, 0.0005),
    ),
    ("unitless.tif", lambda p: tifffile_saves(p, GREY, resolution=(2, 4), resolutionunit="NONE"), None),
]


@pytest.mark.parametrize("name, write, spacing", SPACING_FILES, ids=[case[0] for case in SPACING_FILES])
def test_spacing_is_read_from_each_format(tmp_path, name, write, spacing):
    image = load_image(write(tmp_path / name))
    if spacing is None:
        assert image.spacing is None
    else:
        assert image.spacing == pytest.approx(spacing, rel=1e-12)


@pytest.fixture
def voxels(rng):
    return rng.integers(0, 1000, (3, 4, 5)).astype(np.int16)


@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])
@pytest.mark.parametrize("unit, millimetres", [("mm", 1.0), ("micron", 1e-3), ("unknown", 1.0)])
def test_nifti_volumes_give_their_data_and_voxel_size(tmp_path, voxels, suffix, unit, millimetres):
    image = nibabel.Nifti1Image(voxels, np.diag([0.5, 2.0, 3.0, 1.0]))
    image.header.set_xyzt_units(xyz=unit)
    nibabel.save(image, tmp_path / f"v{suffix}")
    volume = load_volume(tmp_path / f"v{suffix}")
    assert volume.pixels.dtype == np.float32
    np.testing.assert_array_equal(volume.pixels, voxels)
    assert volume.spacing == pytest.approx((0.5 * millimetres, 2.0 * millimetres, 3.0 * millimetres))


def test_nifti_values_are_scaled_by_the_header_and_a_trailing_axis_of_one_is_dropped(tmp_path, rng):
    values = rng.random((3, 4, 5, 1)) * 100
    image = nibabel.Nifti1Image(values, np.eye(4))
    image.set_data_dtype(np.int16)  # stored as integers with a slope chosen by nibabel
    nibabel.save(image, tmp_path / "v.nii")
    slope = nibabel.load(tmp_path / "v.nii").dataobj.slope
    assert slope != 1
    volume = load_volume(tmp_path / "v.nii")
    assert volume.pixels.shape == (3, 4, 5)
    np.testing.assert_allclose(volume.pixels, values[..., 0], atol=slope / 2 + 1e-4)


def test_tiff_stacks_are_volumes_with_the_imagej_plane_spacing(tmp_path, voxels, rng):
    metadata = {"axes": "ZYX", "spacing": 2.5, "unit": "um"}
    tifffile.imwrite(
        tmp_path / "stack.tif", voxels.astype(np.uint16), imagej=True, resolution=(2, 4), metadata=metadata
    )
    volume = load_volume(tmp_path / "stack.tif")
    np.testing.assert_array_equal(volume.pixels, voxels)
    assert volume.spacing == pytest.approx((0.0025, 0.00025, 0.0005))
    # Pages alone: their resolution, but no plane spacing.
    tifffile.imwrite(
        tmp_path / "pages.tif", voxels, photometric="minisblack", resolution=(2, 4), resolutionunit="CENTIMETER"
    )
    volume = load_volume(tmp_path / "pages.tif")
    np.testing.assert_array_equal(volume.pixels, voxels)
    assert volume.spacing is None
    # Colour pages, their samples interleaved or in planes of their own.
    colour = rng.integers(0, 256, (3, 4, 5, 3)).astype(np.uint8)
    tifffile.imwrite(tmp_path / "colour.tif", colour, photometric="rgb")
    np.testing.assert_array_equal(load_volume(tmp_path / "colour.tif").pixels, luma(colour))
    tifffile.imwrite(tmp_path / "planes.tif", np.moveaxis(colour, -1, 1), photometric="rgb", planarconfig="separate")
    np.testing.assert_array_equal(load_volume(tmp_path / "planes.tif").pixels, luma(colour))


@pytest.mark.parametrize("dtype", [np.int16, np.float64, bool])
def test_npy_volumes_round_trip_without_spacing(tmp_path, voxels, dtype):
    np.save(tmp_path / "v.npy", voxels.astype(dtype))
    volume = load_volume(tmp_path / "v.npy")
    assert volume.pixels.dtype == np.float32 and volume.spacing is None
    np.testing.assert_array_equal(volume.pixels, voxels.astype(dtype))


def nifti_bytes(shape):
    image = nibabel.Nifti1Image(np.zeros(shape, np.float32), np.eye(4))
    return image.header.binaryblock + b"\0" * 4 + image.dataobj.tobytes()


def npy_bytes(array, folder):
    np.save(folder / "scratch.npy", array, allow_pickle=True)
    return (folder / "scratch.npy").read_bytes()


def tiff_bytes(array, folder, **options):
    tifffile.imwrite(folder / "scratch.tif", array, **options)
    return (folder / "scratch.tif").read_bytes()


def png_bytes(array, folder):
    PIL.fromarray(array).save(folder / "scratch.png")
    return (folder / "scratch.png").read_bytes()


# (loader, file name, content from the scratch folder, message after the file's name).
BAD_FILES = [
    (
        load_image,
        "a.bmp",
        lambda f: b"BM",
        "unknown image format '.bmp'; load_image reads .png, .jpg, .jpeg, .tif, .tiff",
    ),
    (
        load_volume,
        "a.gz",
        lambda f: b"",
        "unknown volume format '.gz'; load_volume reads .nii, .nii.gz, .tif, .tiff, .npy",
    ),
    (load_image, "text.png", lambda f: b"not an image", "not a readable PNG image"),
    (
        load_image,
        "short.png",
        lambda f: png_bytes(np.zeros((50, 50), np.uint8) + np.arange(50, dtype=np.uint8), f)[:-30],
        "not a readable PNG image (image file is truncated)",
    ),
    (
        load_image,
        "stack.tif",
        lambda f: tiff_bytes(np.zeros((3, 4, 5), np.uint8), f, photometric="minisblack"),
        "the file holds 3 images; load_image reads one (load_volume reads TIFF stacks)",
    ),
    (
        load_image,
        "pairs.tif",
        lambda f: tiff_bytes(np.zeros((4, 5, 2), np.uint16), f, photometric="minisblack", planarconfig="contig"),
        "its pixels hold 2 samples that are not RGB colour",
    ),
    (
        load_volume,
        "plane.tif",
        lambda f: tiff_bytes(np.zeros((4, 5), np.uint8), f),
        "the file holds an array of shape (4, 5), not a volume's 3 axes",
    ),
    (
        load_volume,
        "plane.npy",
        lambda f: npy_bytes(np.zeros((4, 5)), f),
        "the file holds an array of shape (4, 5), not a volume's 3 axes",
    ),
    (
        load_volume,
        "complex.npy",
        lambda f: npy_bytes(np.zeros((2, 2, 2), complex), f),
        "the file holds complex128 values, not real numbers",
    ),
    (
        load_volume,
        "objects.npy",
        lambda f: npy_bytes(np.array([None]), f),
        "not a readable NPY volume (Object arrays cannot be loaded when allow_pickle=False)",
    ),
    (
        load_volume,
        "series.nii",
        lambda f: nifti_bytes((2, 3, 4, 5)),
        "the file holds an array of shape (2, 3, 4, 5), not a volume's 3 axes",
    ),
    (
        load_volume,
        "text.nii",
        lambda f: b"not a volume",
        'not a readable NIfTI volume (Cannot work out file type of "{path}")',
    ),
]


@pytest.mark.parametrize(
    "loader, name, content, message", BAD_FILES, ids=[f"{case[0].__name__} {case[1]}" for case in BAD_FILES]
)
def test_faulty_files_are_refused_naming_the_file_and_the_fault(tmp_path, loader, name, content, message):
    path = tmp_path / name
    path.write_bytes(content(tmp_path))
    with pytest.raises(ValueError) as error:
        loader(path)
    assert str(error.value) == f"{path}: {message.format(path=path)}"


@pytest.mark.parametrize("loader", [load_image, load_volume])
@pytest.mark.parametrize("where", ["missing.tif", "folder.tif"])
def test_missing_paths_and_directories_fail_as_open_does(tmp_path, loader, where):
    (tmp_path / "folder.tif").mkdir()
    with pytest.raises(OSError) as expected:
        open(tmp_path / where, "rb")
    with pytest.raises(type(expected.value)) as error:
        loader(tmp_path / where)
    assert str(error.value) == str(expected.value)


@pytest.mark.parametrize(
    "loader, name, write, module, reason",
    [
        (load_image, "a.png", lambda p: pillow_saves(p, GREY), "PIL.Image", "load_image reads images through Pillow"),
        (
            load_image,
            "deep.tif",
            lambda p: tifffile_saves(p, np.zeros((2, 2, 3), np.uint16), photometric="rgb"),
            "tifffile",
            "TIFF files of this kind are read through tifffile",
        ),
        (
            load_volume,
            "v.nii",
            lambda p: nibabel.save(nibabel.Nifti1Image(np.zeros((2, 2, 2)), np.eye(4)), p),
            "nibabel",
            "load_volume reads NIfTI files through nibabel",
        ),
        (
            load_mesh,
            "m.vtu",
            lambda p: p.write_text("<VTKFile/>"),
            "meshio",
            "load_mesh reads .vtu files through meshio",
        ),
    ],
    ids=["pillow", "tifffile", "nibabel", "meshio"],
)
def test_a_missing_library_is_named_with_the_extra_that_installs_it(
    tmp_path, monkeypatch, loader, name, write, module, reason
):
    write(tmp_path / name)
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError) as error:
        loader(tmp_path / name)
    extra = "the shapes extra installs it: pip install 'kelvano[shapes]'"
    assert str(error.value) == f"{reason}, which is not installed; {extra}"


def test_the_loaders_import_none_of_their_libraries_until_a_file_needs_one():
    code = (
        "import sys, kelvano_shapes\n"
        "kelvano_shapes.load_image, kelvano_shapes.load_volume, kelvano_shapes.load_mesh\n"
        "print(sorted(m for m in ('PIL', 'tifffile', 'nibabel', 'meshio') if m in sys.modules))\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True)
    assert result.stdout == "[]\n"
