#!/bin/bash 

sfdisk --force -S 0 /dev/qvsd < /root/tovrel/dosboot.sfdisk

