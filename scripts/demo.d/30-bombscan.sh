# BOMBSCAN: the sample program's text, and the warnings for its INT 13h
# format-track call.
echo '$ bombscan DOS\FMTTRK.COM'
bombscan 'DOS\FMTTRK.COM'
