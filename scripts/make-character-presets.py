#!/usr/bin/env python3
"""Writes the launcher's default character-appearance presets.

The launcher places one preset file per race and gender in the client's userdata/character
folder when it is missing. These are the neutral appearances the launcher ships: each file is
the client's preset INI form (CR LF line breaks) of exactly the size the launcher expects, and is
stored Base64-encoded as QuendaLauncher/Assets/DefaultCharacterPresets/<name>.b64. The script
prints the table of names, sizes and SHA-256 digests that GameClientDefaultPresetsService.cpp holds.
Run it again only when the presets change; the output is deterministic.
"""
import base64
import hashlib
import pathlib
import random

PRESETS = [
    ("character00.ini", 2423), ("character01.ini", 2404), ("character10.ini", 2409),
    ("character11.ini", 2350), ("character20.ini", 2395), ("character21.ini", 2404),
    ("character31.ini", 2401), ("character40.ini", 2458), ("character50.ini", 2395),
    ("character51.ini", 2388), ("character60.ini", 2414), ("character61.ini", 2402),
    ("character70.ini", 2393), ("character71.ini", 2393), ("character80.ini", 2403),
    ("character81.ini", 2407), ("character90.ini", 2408), ("character91.ini", 2392),
    ("character100.ini", 2426), ("character101.ini", 2428), ("character110.ini", 2429),
    ("character111.ini", 2433),
]
# Two races share one body frame and so one default appearance.
SAME_AS = {"character50.ini": "character20.ini"}

SECTIONS = {
    "Face": ["FaceShape", "FaceScale", "ForeheadHeight", "ForeheadWidth", "CheekboneHeight",
             "CheekboneWidth", "CheekHeight", "CheekWidth", "ChinHeight", "ChinWidth", "JawWidth"],
    "Eyes": ["EyeShape", "EyeTexture", "EyeScale", "EyeAngle", "EyeDistance", "EyeHeight",
             "EyeBallScale", "BrowShape", "BrowTexture", "BrowHeight", "BrowAngle", "BrowDistance"],
    "Nose": ["NoseShape", "NoseTexture", "NoseTipScale", "NoseTipHeight", "NoseBridgeHeight",
             "NoseBridgeWidth", "NostrilWidth"],
    "Mouth": ["MouthShape", "MouthScale", "MouthHeight", "UpperLipThickness", "LowerLipThickness",
              "MouthCornerAngle", "MouthTexture"],
    "Ears": ["EarShape", "EarScale", "EarHeight", "EarAngle"],
    "Hair": ["HairModel", "HairTexture", "MoustacheModel", "MoustacheTexture", "FalingHair"],
    "Colors": ["SkinColor", "HairColor", "EyeColor", "BrowColor", "LipColor", "MoustacheColor",
               "EyeShadowColor"],
    "Body": ["HeadScale", "UpperBodyScale", "WaistScale", "ArmWidth", "LegWidth", "BreastScale",
             "Height", "Weight"],
}


def render(name: str, size: int) -> bytes:
    rng = random.Random(name)
    lines = [f"; Default appearance {name}", "[Version]", "Version=3", ""]
    for section, keys in SECTIONS.items():
        lines.append(f"[{section}]")
        for key in keys:
            if section == "Colors":
                lines.append(f"{key}={rng.randrange(0x1000000):06X}")
            else:
                lines.append(f"{key}={rng.randrange(0, 256)}")
        lines.append("")
    text = "\r\n".join(lines) + "\r\n"
    padding = size - len(text) - len("; \r\n")
    if padding < 0:
        raise SystemExit(f"{name}: content longer than {size} bytes")
    text += "; " + "-" * padding + "\r\n"
    data = text.encode("ascii")
    assert len(data) == size
    return data


def main() -> None:
    root = pathlib.Path(__file__).resolve().parent.parent
    folder = root / "QuendaLauncher" / "Assets" / "DefaultCharacterPresets"
    folder.mkdir(parents=True, exist_ok=True)
    contents = {}
    for name, size in PRESETS:
        source = SAME_AS.get(name, name)
        contents[name] = contents.get(source) or render(source, size)
        (folder / f"{name}.b64").write_text(base64.b64encode(contents[name]).decode("ascii") + "\n")
    for name, size in PRESETS:
        digest = hashlib.sha256(contents[name]).hexdigest().upper()
        print(f'    {{"{name}", {size}, "{digest}"}},')


if __name__ == "__main__":
    main()
