# memsense-node.cmd: adds /firmware/zavareru, the node of DRAM facts that
# memsense reads, to the device tree at ${fdt_addr}, from these variables:
#
#   dram_type       the DRAM type, at most 7 characters        LPDDR4X
#   dram_buswidth   the data bus width in bits, 32-bit         0x20
#   dram_datarate   the data rate in bit/s, 64-bit             0xfe45fe80
#   dram_totalsize  the total size in bytes, 64-bit            0x100000000
#   dram_mr5678     optional: MR5 to MR8, 32-bit, MR5 in the most
#                   significant byte                           0x01070018
#
# Numbers are read as U-Boot's commands read them, hexadecimal with or
# without 0x (so 32 is 0x32, fifty), and the script reads decimal too when
# marked with 0m (0m32 is 32), which setexpr cannot do. The 64-bit numbers
# become two cells, high word first, as memsense reads them.
#
# Only the variables that are set become properties. With dram_type set, a
# missing dram_buswidth, dram_datarate or dram_totalsize gets a warning and
# the node is written as set: memsense will then fail as it does on such a
# firmware. A value that cannot be written as memsense reads it (a type of
# more than 7 characters, a number too large or not a number) is named on
# the console, and no node is written. A node from an earlier run goes
# first. The script does not boot. Its status is 0 whatever it did (source
# passes on no other), so the console is where it says so.
#
# A board that keeps the tree it boots with elsewhere sets fdt_addr first;
# qemu's virt machine hands its tree over at ${fdt_addr}, not at
# ${fdtcontroladdr}, which is U-Boot's own copy. Make the script image with
#   mkimage -A arm64 -T script -C none -n memsense-node -d memsense-node.cmd memsense-node.scr
# and run it before the board's own boot command, e.g.
#   setenv dram_type LPDDR4X; setenv dram_buswidth 0m32; ...
#   load mmc 0:1 ${scriptaddr} memsense-node.scr; source ${scriptaddr}
# then boot with the tree at ${fdt_addr}:
#   booti ${kernel_addr_r} ${ramdisk_addr_r}:SIZE ${fdt_addr}

setenv ms_node /firmware/zavareru
setenv ms_stop
setenv ms_bad

# ms_has: ms_found=1 when ${ms_parent} has a child node ${ms_child}. The
# count of child nodes is decimal, the loop's index hexadecimal.
setenv ms_has 'setenv ms_found; fdt get size ms_k ${ms_parent}; setenv ms_i 0; while test 0x${ms_i} -lt ${ms_k}; do fdt get name ms_nm ${ms_parent} ${ms_i}; if test "${ms_nm}" = "${ms_child}"; then setenv ms_found 1; fi; setexpr ms_i ${ms_i} + 1; done'

# ms_digit: ms_v is the value of the character ${ms_c} (a byte, in hex) as
# a digit of base ${ms_base}, or x.
setenv ms_digit 'setenv ms_v x; if itest ${ms_c} -ge 30 && itest ${ms_c} -le 39; then setexpr ms_v ${ms_c} - 30; fi; if test ${ms_base} = 10; then if itest ${ms_c} -ge 61 && itest ${ms_c} -le 66; then setexpr ms_v ${ms_c} - 57; fi; if itest ${ms_c} -ge 41 && itest ${ms_c} -le 46; then setexpr ms_v ${ms_c} - 37; fi; fi'

# ms_num: reads the number ${ms_text} of variable ${ms_var} into ms_hi and
# ms_lo (32 bits each, hex), or names the fault in ms_why. U-Boot's own
# reading would cut a too large number short without a word, so it is read
# here a digit at a time, in two halves, from its characters in the tree.
setenv ms_num 'setenv ms_why; setenv ms_hi 0; setenv ms_lo 0; setenv ms_n; fdt set ${ms_node} ${ms_prop} "${ms_text}"; fdt get addr ms_a ${ms_node} ${ms_prop}; fdt get size ms_len ${ms_node} ${ms_prop}; setexpr ms_end ${ms_a} + ${ms_len}; setexpr ms_end ${ms_end} - 1; setenv ms_base 10; setexpr.b ms_c *${ms_a}; setexpr ms_p ${ms_a} + 1; setexpr.b ms_d *${ms_p}; if itest ${ms_c} == 30; then if itest ${ms_d} == 78 || itest ${ms_d} == 58; then setexpr ms_a ${ms_a} + 2; elif itest ${ms_d} == 6d; then setenv ms_base a; setexpr ms_a ${ms_a} + 2; fi; fi; while itest.q ${ms_a} -lt ${ms_end}; do setexpr.b ms_c *${ms_a}; run ms_digit; if test ${ms_v} = x; then setenv ms_why "is not a number"; else setenv ms_n 1; setexpr ms_lo ${ms_lo} * ${ms_base}; setexpr ms_lo ${ms_lo} + ${ms_v}; setexpr ms_k ${ms_lo} / 100000000; setexpr ms_lo ${ms_lo} % 100000000; setexpr ms_hi ${ms_hi} * ${ms_base}; setexpr ms_hi ${ms_hi} + ${ms_k}; if itest.q ${ms_hi} -gt ffffffff; then setenv ms_hi 100000000; fi; fi; setexpr ms_a ${ms_a} + 1; done; if test -z "${ms_n}"; then setenv ms_why "is not a number"; fi; if test -z "${ms_why}"; then if test ${ms_hi} = 100000000; then setenv ms_why "does not fit in 64 bits"; elif test ${ms_bits} = 32 && test ${ms_hi} != 0; then setenv ms_why "does not fit in 32 bits"; fi; fi; if test -n "${ms_why}"; then echo "memsense-node: ${ms_var} (${ms_text}) ${ms_why}"; setenv ms_bad 1; fi'

# ms_dec: ms_s is ms_hi:ms_lo in decimal, for the console.
setenv ms_dec 'setexpr ms_x ${ms_hi} * 100000000; setexpr ms_x ${ms_x} + ${ms_lo}; setexpr ms_s ${ms_x} % a; setexpr ms_x ${ms_x} / a; while itest.q ${ms_x} -ne 0; do setexpr ms_r ${ms_x} % a; setexpr ms_x ${ms_x} / a; setenv ms_s ${ms_r}${ms_s}; done'

# ms_bwidth, ms_rate, ms_size, ms_mr: each variable that is set, checked and
# written as cells; ms_l2 to ms_l5 say what was written.
setenv ms_bwidth 'if env exists dram_buswidth; then setenv ms_var dram_buswidth; setenv ms_prop dram-buswidth; setenv ms_bits 32; setenv ms_text "${dram_buswidth}"; run ms_num; if test -z "${ms_why}"; then run ms_dec; fdt set ${ms_node} ${ms_prop} "<0x${ms_lo}>"; setenv ms_l2 "memsense-node:   dram-buswidth = <0x${ms_lo}>  (${ms_s} bits)"; fi; fi'
setenv ms_rate 'if env exists dram_datarate; then setenv ms_var dram_datarate; setenv ms_prop dram-datarate; setenv ms_bits 64; setenv ms_text "${dram_datarate}"; run ms_num; if test -z "${ms_why}"; then run ms_dec; fdt set ${ms_node} ${ms_prop} "<0x${ms_hi} 0x${ms_lo}>"; setenv ms_l3 "memsense-node:   dram-datarate = <0x${ms_hi} 0x${ms_lo}>  (${ms_s} bit/s)"; fi; fi'
setenv ms_size 'if env exists dram_totalsize; then setenv ms_var dram_totalsize; setenv ms_prop dram-totalsize; setenv ms_bits 64; setenv ms_text "${dram_totalsize}"; run ms_num; if test -z "${ms_why}"; then run ms_dec; fdt set ${ms_node} ${ms_prop} "<0x${ms_hi} 0x${ms_lo}>"; setenv ms_l4 "memsense-node:   dram-totalsize = <0x${ms_hi} 0x${ms_lo}>  (${ms_s} bytes)"; fi; fi'
setenv ms_mr 'if env exists dram_mr5678; then setenv ms_var dram_mr5678; setenv ms_prop dram-mr5678; setenv ms_bits 32; setenv ms_text "${dram_mr5678}"; run ms_num; if test -z "${ms_why}"; then fdt set ${ms_node} ${ms_prop} "<0x${ms_lo}>"; setenv ms_l5 "memsense-node:   dram-mr5678 = <0x${ms_lo}>"; fi; fi'

# ms_type: dram-type as a string of at most 7 characters. fdt set takes a
# text that starts with < or [ for cells or bytes: reading it back shows that.
setenv ms_type 'if env exists dram_type; then fdt set ${ms_node} dram-type "${dram_type}"; fdt get value ms_t ${ms_node} dram-type; fdt get size ms_len ${ms_node} dram-type; if test "${ms_t}" != "${dram_type}"; then echo "memsense-node: dram_type (${dram_type}) cannot be written as a string"; setenv ms_bad 1; elif itest ${ms_len} -gt 8; then echo "memsense-node: dram_type (${dram_type}) is longer than 7 characters"; setenv ms_bad 1; else setenv ms_l1 "memsense-node:   dram-type = ${dram_type}"; fi; fi'

setenv ms_l1; setenv ms_l2; setenv ms_l3; setenv ms_l4; setenv ms_l5
if env exists dram_type || env exists dram_buswidth || env exists dram_datarate || env exists dram_totalsize || env exists dram_mr5678; then
  if test -z "${fdt_addr}"; then
    echo "memsense-node: fdt_addr is not set: set it to the address of the tree that the kernel gets"
    setenv ms_stop 1
  fi
else
  echo "memsense-node: none of dram_type, dram_buswidth, dram_datarate, dram_totalsize and dram_mr5678 is set: nothing added"
  setenv ms_stop 1
fi

if test -z "${ms_stop}"; then
  fdt addr ${fdt_addr}
  # Room for the node, in a tree that may have been packed.
  fdt resize
  setenv ms_parent /; setenv ms_child firmware; run ms_has
  setenv ms_made_fw
  if test -z "${ms_found}"; then fdt mknode / firmware; setenv ms_made_fw 1; fi
  setenv ms_parent /firmware; setenv ms_child zavareru; run ms_has
  if test -n "${ms_found}"; then fdt rm ${ms_node}; fi
  fdt mknode /firmware zavareru
  run ms_type
  run ms_bwidth
  run ms_rate
  run ms_size
  run ms_mr
  if test -n "${ms_bad}"; then
    setenv ms_stop 1
    fdt rm ${ms_node}
    if test -n "${ms_made_fw}"; then fdt rm /firmware; fi
    echo "memsense-node: nothing added to the tree at ${fdt_addr}"
  else
    echo "memsense-node: added ${ms_node} to the tree at ${fdt_addr}:"
    # hush splits a for list at blanks, quotes or not: one line at a time.
    if test -n "${ms_l1}"; then echo "${ms_l1}"; fi
    if test -n "${ms_l2}"; then echo "${ms_l2}"; fi
    if test -n "${ms_l3}"; then echo "${ms_l3}"; fi
    if test -n "${ms_l4}"; then echo "${ms_l4}"; fi
    if test -n "${ms_l5}"; then echo "${ms_l5}"; fi
    if env exists dram_type; then
      # A for variable is hush's own, and an environment variable of the
      # same name would hide it: these names are not used elsewhere.
      for ms_w in dram_buswidth dram_datarate dram_totalsize; do
        if env exists ${ms_w}; then true; else echo "memsense-node: warning: dram_type is set and ${ms_w} is not: memsense will fail to read the node"; fi
      done
    fi
  fi
fi

# Nothing of the script's own stays in the environment.
for ms_e in ms_node ms_bad ms_has ms_digit ms_num ms_dec ms_bwidth ms_rate ms_size ms_mr ms_type; do setenv ${ms_e}; done
for ms_e in ms_l1 ms_l2 ms_l3 ms_l4 ms_l5 ms_found ms_made_fw ms_parent ms_child ms_k ms_i ms_nm; do setenv ${ms_e}; done
for ms_e in ms_c ms_d ms_a ms_p ms_end ms_len ms_base ms_n ms_hi ms_lo ms_why ms_text ms_var; do setenv ${ms_e}; done
for ms_e in ms_prop ms_bits ms_x ms_r ms_s ms_t ms_v; do setenv ${ms_e}; done
setenv ms_stop
