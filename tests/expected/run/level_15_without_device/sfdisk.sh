#!/bin/bash 

sfdisk --force -S 32 /dev/qvsd < /root/tovrel/dosboot.sfdisk

