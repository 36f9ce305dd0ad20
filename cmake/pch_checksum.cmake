# Writes the checksum of the precompiled header beside it (GCH.sum): ccache, told to
# (pch_external_checksum), hashes this small file instead of the 266 MB header for
# every compile that uses it.
file(SHA256 "${GCH}" checksum)
file(WRITE "${GCH}.sum" "${checksum}\n")
