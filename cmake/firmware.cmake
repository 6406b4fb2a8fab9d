# Firmware build for the MKL25Z4: the libraries of both profiles compiled for
# Cortex-M0+ at -Os.

nvvars_add_flash(fw_flash_fir PLATFORM FIR)
