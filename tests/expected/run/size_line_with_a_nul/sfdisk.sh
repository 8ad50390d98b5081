#!/bin/bash 

sfdisk --force -S 63 /dev/qvsd < /root/tovrel/dosboot.sfdisk

