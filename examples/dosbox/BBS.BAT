@ECHO OFF
REM Started by dosbox-bbs in DOSBox: %1 the speed, %2 the node, %3 the
REM COM port. Put the BBS's own command line here; most take the speed
REM (or a "locked" port rate) and the node number as switches.
CD \BBS
BBS.EXE /B%1 /N%2 /P%3
